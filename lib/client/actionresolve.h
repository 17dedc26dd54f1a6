// ActionResolvePrompt: the dialogue of a resolve that does not merge content
// (a move, a type change, a deletion ...). Every text the user sees comes from
// the server as a message: the descriptions of the possible actions, their
// option keywords, the question, the help and the error text. The handler of
// client-ActionResolve fills the messages it was given; ClientUser::Resolve
// runs the dialogue by default.
//
//   ActionResolvePrompt prompt(ui);
//   prompt.actionType.UnmarshalBinary(blob); ...
//   prompt.suggested = ActionResolvePrompt::SuggestedFrom(autoResult);
//   int choice = prompt.Resolve(0, e);   // 0 quit, 1 skip, 2 merge, 4 theirs, 5 yours
#pragma once

#include "lib/support/error.h"

class ClientUser;
class StrPtr;

class ActionResolvePrompt {
public:
    // Results, the codes of the merge resolve.
    enum Result {
        Quit = 0,
        Skip = 1,
        Merge = 2,
        Theirs = 4,
        Yours = 5,
    };

    explicit ActionResolvePrompt(ClientUser *ui) : ui(ui) {}

    // The suggestion a server's "rAutoResult" names: "rOptTheirs" theirs,
    // "rOptMerge" merge, "rOptYours" yours, anything else skip.
    static int SuggestedFrom(const StrPtr &autoResult);

    // Shows the choices and asks until an answer decides; with preview only
    // shows them and returns Skip. A failed prompt returns Quit with e set.
    int Resolve(int preview, Error *e);

    int suggested = Skip;

    Error actionType;    // what is being resolved
    Error actionMerge;   // the merge choice; present when it is offered
    Error actionTheirs;  // the theirs choice; present when offered
    Error actionYours;   // the yours choice; present when offered
    Error optAuto;       // keyword: accept the suggestion
    Error optHelp;       // keyword: help
    Error optMerge;      // keyword: merge
    Error optSkip;       // keyword: skip
    Error optTheirs;     // keyword: theirs
    Error optYours;      // keyword: yours
    Error promptMerge;   // line presenting the merge action
    Error promptTheirs;  // line presenting the theirs action
    Error promptYours;   // line presenting the yours action
    Error promptType;    // line presenting the action type
    Error userError;     // shown with a rejected answer
    Error userHelp;      // shown with the action type
    Error userPrompt;    // the question, with the suggested keyword
    Error moveReaddIgnored;  // shown once before the question
    Error moveReaddSkip;     // shown, and the resolve is skipped

private:
    // Shows message with the formatted text of below as its argument.
    void Show(const Error &message, const Error &below);

    ClientUser *ui;
};
