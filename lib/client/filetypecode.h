// The server names a file's type with a short code of up to three characters
// (base type, line-end flag, uncompress flag). ParseFileTypeCode turns it into
// the FileSys type value the file layer works with.
//
//   int type = ParseFileTypeCode(client->GetVar("type"), e);
#pragma once

class Error;
class StrPtr;

// The FileSys type value of a type code; no code, or an empty one, is text.
// A malformed code records a fatal error and still returns the type decoded
// so far, so that callers talking to older servers can go on with it.
int ParseFileTypeCode(const StrPtr *code, Error *e);
