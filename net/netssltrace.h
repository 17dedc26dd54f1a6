// The two trace forms of the TLS code's OpenSSL calls, and OpenSSL's error texts.
//
//   ERR_clear_error();
//   SSL_CTX_set_mode(ctx, 3);
//   NetSslTrace::Call("NetSslTransport::SslClientInit SSL_CTX_set_mode");
#pragma once

class StrBuf;

namespace NetSslTrace {

// OpenSSL's text of an error code (ERR_error_string_n, at most 255 bytes).
void ErrorString(unsigned long code, StrBuf &out);
// The text of the first queued OpenSSL error; the queue keeps the rest.
void FirstErrorString(StrBuf &out);

// The call trace, after a call that the caller preceded with ERR_clear_error:
// at ssl level 3 and above "<label>: Successfully called" or "<label> Failed:
// <error>" by the first queued error; below level 3 the queue is not read.
void Call(const char *label);
// The result trace: "<label> Failed: <text>" at ssl level 1 when the operation
// failed, "<label> Successfully called." at level 3 when it succeeded.
void Result(const char *label, bool ok, const char *failureText);

} // namespace NetSslTrace
