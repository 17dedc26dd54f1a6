// The action resolve dialogue.
#include "lib/client/actionresolve.h"

#include "lib/client/clientuser.h"
#include "lib/support/strbuf.h"

namespace {

// A message of the server as one line of text (empty when absent).
StrBuf ResolveMessageText(const Error &message)
{
    StrBuf text;
    message.Fmt(&text, 0);
    return text;
}

// Tells an offered choice from one left empty; Resolve uses the same test to show a choice and to
// accept its keyword.
bool IsGivenMessage(const Error &message)
{
    return message.GetSeverity() != E_EMPTY;
}

} // namespace

int ActionResolvePrompt::SuggestedFrom(const StrPtr &autoResult)
{
    if (autoResult == "rOptTheirs")
        return Theirs;
    if (autoResult == "rOptMerge")
        return Merge;
    if (autoResult == "rOptYours")
        return Yours;
    return Skip;
}

void ActionResolvePrompt::Show(const Error &message, const Error &below)
{
    const StrBuf text = ResolveMessageText(below);
    // The argument goes into a copy, because Resolve may show the same message again in a later
    // round.
    Error shown = message;
    shown << text;
    ui->Message(&shown);
}

int ActionResolvePrompt::Resolve(int preview, Error *e)
{
    const StrBuf autoWord = ResolveMessageText(optAuto);
    const StrBuf helpWord = ResolveMessageText(optHelp);
    const StrBuf mergeWord = ResolveMessageText(optMerge);
    const StrBuf skipWord = ResolveMessageText(optSkip);
    const StrBuf theirsWord = ResolveMessageText(optTheirs);
    const StrBuf yoursWord = ResolveMessageText(optYours);
    // Any value other than Merge, Theirs or Yours falls back to the skip word.
    const StrBuf &suggestedWord =
        suggested == Merge ? mergeWord : suggested == Theirs ? theirsWord : suggested == Yours ? yoursWord : skipWord;

    if (IsGivenMessage(moveReaddIgnored))
        Show(userPrompt, moveReaddIgnored);
    // This ends the resolve before any question, with or without preview.
    if (IsGivenMessage(moveReaddSkip)) {
        Show(userPrompt, moveReaddSkip);
        return Skip;
    }

    // Help and rejected answers come back here, so the choices are shown again before each new
    // question.
    for (;;) {
        if (IsGivenMessage(promptType))
            Show(promptType, actionType);
        if (IsGivenMessage(actionTheirs))
            Show(promptTheirs, actionTheirs);
        if (IsGivenMessage(actionYours))
            Show(promptYours, actionYours);
        if (IsGivenMessage(actionMerge))
            Show(promptMerge, actionMerge);
        if (preview)
            return Skip;

        Error question = userPrompt;
        question << suggestedWord;
        StrBuf answer;
        ui->Prompt(question, answer, 0, e);
        // Tested before the answer is used: an empty answer after a failed prompt would otherwise
        // count as accepting the suggestion.
        if (e->Test())
            return Quit;
        // An empty answer takes the same path as a typed keyword: with Theirs suggested and
        // actionTheirs given, it becomes theirsWord and returns 4.
        if (answer.Length() == 0)
            answer.Set(suggestedWord);

        if (answer == skipWord)
            return Skip;
        if (answer == autoWord && suggested != Skip)
            return suggested;
        if (answer == theirsWord && IsGivenMessage(actionTheirs))
            return Theirs;
        if (answer == yoursWord && IsGivenMessage(actionYours))
            return Yours;
        if (answer == mergeWord && IsGivenMessage(actionMerge))
            return Merge;

        // Tested after the choices, so a choice whose keyword is "h" wins over help.
        if (answer == helpWord || answer == "h") {
            Show(userHelp, actionType);
        } else {
            Error rejected = userError;
            rejected << answer;
            ui->Message(&rejected);
        }
    }
}
