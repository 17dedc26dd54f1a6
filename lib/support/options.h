// Command options: the leading option arguments of a client command, clusters of
// single-letter options after one '-' described by an option string, and long
// options ("--name" or "--name=value") looked up in a static table.
//
//   Options opts;
//   static const int longOpts[] = { Options::Yes, Options::Value, 0 };
//   opts.Parse(argc, argv, "yi:", longOpts, Options::OPT_NONE, MsgXxx::Usage, e);
//   if (e->Test()) return;
//   if (StrPtr *v = opts['i']) ...
//
// Option string: each letter may be followed by one modifier:
//   (none)  a switch, stored with the value "true"; switches share a cluster
//   ':'     needs an argument: the rest of the cluster, else the next argument
//   '#'     as ':', and the argument must be a non-negative integer
//   '$'     as ':', and every later argument is a plain one, even with a '-'
//   '+'     the next character of the cluster is the flag, then as ':'
//   '.'     the rest of the cluster, possibly empty
//
// Stored values point into the argument texts (or to constant texts): the
// arguments must outlive the Options.
#pragma once

#include "lib/support/strbuf.h"

class Error;
struct ErrorId;

class Options {
public:
    static constexpr int MaxOptions = 256;

    // Argument rule bits: which counts of plain arguments may remain.
    enum ArgRules {
        OPT_ONE = 0x01,      // one
        OPT_TWO = 0x02,      // two
        OPT_THREE = 0x04,    // three
        OPT_MORE = 0x08,     // more than three
        OPT_NONE = 0x10,     // none; a count not allowed is "Unexpected arguments."
        OPT_MAKEONE = 0x20,  // none becomes one absent argument (count 1, cursor null)

        OPT_OPT = OPT_NONE | OPT_ONE,
        OPT_ANY = OPT_NONE | OPT_ONE | OPT_TWO | OPT_THREE | OPT_MORE,
        OPT_SOME = OPT_ONE | OPT_TWO | OPT_THREE | OPT_MORE,
    };

    // Codes of the long options this system's commands accept.
    enum LongOptionCode {
        Delete = 100,
        Force = 102,
        Status = 1121,
        Yes = 1173,
        No = 1174,
        Value = 1175,
        Replacement = 1176,
    };

    // Kinds of long option argument (LongOption::type).
    enum LongOptionType {
        LOT_SWITCH = 0,
        LOT_ARG = ':',
        LOT_INTEGER = '#',
        LOT_LAST = '$',      // the argument ends the options
        LOT_OPTIONAL = '?',  // "--name" or "--name=value"
    };

    // One row of the long-option table. Rows may share a name or a letter; the
    // code, unique per row, tells which meaning a command accepts.
    struct LongOption {
        const char *name;       // null ends the table
        int code;
        int letter;             // equivalent single-letter option, 0 for none
        int type;               // LongOptionType
        const ErrorId *help;    // informational text, or null
    };
    static const LongOption longOptions[];
    // The row with this code, or null.
    static const LongOption *FindLongOption(int code);

    Options() : count(0), options(), flags() {}
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;

    // Parses the options at the front of argc/argv. On return argc and argv
    // describe the plain arguments that remain. longOpts lists the accepted
    // long-option codes, ended by 0 (null: none). rules are ArgRules bits. A
    // failure goes into e followed by the usage message.
    void Parse(int &argc, StrPtr *&argv, const char *opts, const int *longOpts,
               int rules, const ErrorId &usage, Error *e);

    // The n-th (from 0) value stored for the option (letter or long-option code)
    // with that flag, in argument order; null when there is none.
    StrPtr *GetValue(int opt, char flag, int n);
    StrPtr *GetValue(int opt, int n) { return GetValue(opt, 0, n); }
    StrPtr *operator[](int opt) { return GetValue(opt, 0, 0); }

    int Count() const { return count; }
    // Option i in the order stored, its flag and value (i from 0 to Count() - 1).
    int GetOption(int i) const { return i >= 0 && i < count ? options[i] : 0; }
    char GetFlag(int i) const { return i >= 0 && i < count ? flags[i] : 0; }
    const StrPtr *GetValueAt(int i) const { return i >= 0 && i < count ? &values[i] : nullptr; }

private:
    struct State;

    bool ParseLong(State &s, const StrPtr &arg);
    bool ParseCluster(State &s, const StrPtr &arg);
    bool TakeArgument(State &s, const StrPtr &inCluster, StrPtr &value);
    bool CheckInteger(const StrPtr &value);
    void Store(int opt, char flag, const StrPtr &value);
    void Fail(State &s, const ErrorId &id, const StrPtr &option);
    void AddHelp(State &s);

    int count;
    int options[MaxOptions];
    char flags[MaxOptions];
    StrPtr values[MaxOptions];
};
