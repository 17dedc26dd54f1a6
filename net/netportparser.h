// A server address: an optional transport prefix and ":", an optional host and
// ":", then the port. The host may be a bracketed IPv6 literal (with a zone) or
// a network adapter's MAC address; "rsh" and "jsh" take a command line (or
// nothing) instead of host and port.
//
//   NetPortParser p("ssl:10.0.0.1:1666");   // transport "ssl4", host, port 1666
//   if (!p.CheckAddress(e)) return;
#pragma once

#include "lib/support/strbuf.h"

class Error;

// One row of the transport prefix table.
struct NetPortPrefix {
    const char *name;
    int type;
};

class NetPortParser {
public:
    // Prefix types.
    enum {
        PT_NONE = 0,
        PT_JSH = 1,
        PT_RSH = 2,
        PT_TCP = 3,
        PT_TCP4 = 4,
        PT_TCP6 = 5,
        PT_TCP46 = 6,
        PT_TCP64 = 7,
        PT_SSL = 8,
        PT_SSL4 = 9,
        PT_SSL6 = 10,
        PT_SSL46 = 11,
        PT_SSL64 = 12
    };

    NetPortParser();
    explicit NetPortParser(const StrPtr &address);
    NetPortParser(const NetPortParser &other);
    virtual ~NetPortParser();

    virtual NetPortParser &operator=(const NetPortParser &other);
    virtual bool operator==(const NetPortParser &other) const;
    virtual bool operator!=(const NetPortParser &other) const { return !(*this == other); }

    // Splits the full text into its parts.
    void Parse();

    // The row whose prefix equals the first n characters of text ignoring case
    // (n of 3, 4 or 5 only), else the empty row.
    static const NetPortPrefix &FindPrefix(const char *text, int n);

    // Refuses a host with a comma and an address with neither a host nor a
    // port; true for jsh and rsh.
    bool CheckAddress(Error *e) const;

    // Questions on the effective transport type.
    bool IsJsh() const { return effective->type == PT_JSH; }
    bool IsRsh() const { return effective->type == PT_RSH; }
    bool IsSsl() const { return effective->type >= PT_SSL && effective->type <= PT_SSL64; }
    bool MayIPv4() const;
    bool MayIPv6() const;
    bool MustIPv4() const;
    bool MustIPv6() const;
    bool PreferIPv6() const;
    bool IsIPv6Family() const;
    bool WantRfc3484() const;

    // The port's leading decimal number (0 for a service name).
    int PortNum() const;

    const StrBuf &String() const { return full; }
    const StrBuf &Transport() const { return transport; }
    const StrBuf &Host() const { return host; }
    const StrBuf &Port() const { return port; }
    const StrBuf &HostPort() const { return hostPort; }
    bool HostGiven() const { return hostGiven; }
    const NetPortPrefix &RequestedPrefix() const { return *requested; }
    const NetPortPrefix &EffectivePrefix() const { return *effective; }

private:
    bool IsDefaultTcpType() const;

    StrBuf full;
    StrBuf transport;
    StrBuf host;
    StrBuf port;
    StrBuf hostPort;
    bool hostGiven;
    const NetPortPrefix *requested;
    const NetPortPrefix *effective;
};
