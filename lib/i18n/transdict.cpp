/*
 * Presents a dictionary's text in another charset, using the inherited StrBufDict as the store of
 * translated pairs. In TransDict a lookup by name converts the name towards the target and the
 * value back, while a write converts the value before either dictionary is touched. A failure goes
 * through Keep and then Report, in that order, because the warning is built from the kept text.
 * TransDictQues borrows the same target and reading converter.
 */
#include "lib/i18n/transdict.h"

#include "lib/i18n/charsetcvt.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strutil.h"

// TransDict

TransDict::TransDict(StrDict *target, CharSetCvt *cvt, Error *e)
    : target(target),
      toCvt(cvt ? cvt : new CharSetCvt),
      fromCvt(toCvt->Reverse()),
      lastError(CharSetCvt::NONE),
      errorOut(e)
{
}

TransDict::~TransDict()
{
    delete fromCvt;
    delete toCvt;
}

void TransDict::Keep(const StrPtr &text)
{
    if (text.Text() != failed.Text())
        failed.Set(text);
}

void TransDict::Report(CharSetCvt *cvt, const StrPtr &var)
{
    // Stored before DoSetError runs, which uses it to tell a failed translation from an absent
    // variable.
    lastError = cvt->LastError();
    if (errorOut)
        errorOut->Clear();
    if (lastError)
        DoSetError(var, errorOut);
}

StrPtr *TransDict::DoGetVar(const StrPtr &var)
{
    fromCvt->ResetError();
    if (errorOut)
        errorOut->Clear();
    toCvt->ResetError();
    if (errorOut)
        errorOut->Clear();

    // A cache hit does not consult the target, so a value changed directly there goes unnoticed
    // while the pair is cached.
    StrPtr *result = StrBufDict::DoGetVar(var);
    if (!result) {
        int length = 0;
        const char *name = fromCvt->ConvertToOwnBuffer(var.Text(), var.Length(), &length);
        if (!name) {
            Keep(var);
            Report(fromCvt, var);
            return nullptr;
        }
        StrPtr *value = target->GetVar(StrPtr(name, length));
        if (value) {
            const char *text = toCvt->ConvertToOwnBuffer(value->Text(), value->Length(), &length);
            if (text) {
                StrBufDict::DoSetVar(var, StrPtr(text, length));
                // The cache had no such name: its first match is the new pair.
                result = StrBufDict::DoGetVar(var);
            } else {
                Keep(*value);
            }
        }
    }
    // This also runs for a cache hit or an absent variable; toCvt was reset above, so DoSetError
    // then gives the ordinary message.
    Report(toCvt, var);
    return result;
}

void TransDict::DoSetVar(const StrPtr &var, const StrPtr &val)
{
    fromCvt->ResetError();
    if (errorOut)
        errorOut->Clear();

    int length = 0;
    const char *text = fromCvt->ConvertToOwnBuffer(val.Text(), val.Length(), &length);
    if (text) {
        target->SetVar(var, StrPtr(text, length));
        StrBufDict::DoSetVar(var, val);
    } else {
        Keep(val);
    }
    Report(fromCvt, var);
}

bool TransDict::DoGetVarAt(int i, StrPtr &var, StrPtr &val)
{
    toCvt->ResetError();
    if (errorOut)
        errorOut->Clear();
    lastError = CharSetCvt::NONE;

    StrPtr targetVar, targetVal;
    if (!target->DoGetVarAt(i, targetVar, targetVal))
        return false;

    // The name is copied because converting the value reuses toCvt and its buffer.
    StrBuf name;
    int length = 0;
    const char *text = toCvt->ConvertToOwnBuffer(targetVar.Text(), targetVar.Length(), &length);
    if (text) {
        name.Set(text, length);
    } else {
        Keep(targetVar);
        StrVarName scratch;
        name.Set(MakeVarName(scratch, StrPtr("variable"), i));
        Report(toCvt, name);
    }

    text = toCvt->ConvertToOwnBuffer(targetVal.Text(), targetVal.Length(), &length);
    if (text) {
        StrBufDict::DoSetVar(name, StrPtr(text, length));
    } else {
        // If the name failed too, this failure replaces it in both the kept text and errorOut.
        StrBufDict::DoSetVar(name, StrPtr("untranslatable"));
        Keep(targetVal);
        Report(toCvt, name);
    }

    // Reading the last entry relies on DoSetVar having appended the pair.
    return StrBufDict::DoGetVarAt(StrBufDict::DoGetCount() - 1, var, val);
}

void TransDict::DoSetError(const StrPtr &var, Error *e)
{
    // An absent variable is not a translation failure.
    if (!lastError) {
        StrDict::DoSetError(var, e);
        return;
    }
    // A required lookup that failed to translate was reported into errorOut as
    // the lookup ran: the same warning is not added a second time.
    if (!e || (e == errorOut && e->CheckIds(MsgSupp::NoTrans)))
        return;
    // The whole text that failed is shown, not just the offending character.
    StrBuf hex;
    StrUtil::BytesToHex(failed, hex);
    e->Set(MsgSupp::NoTrans) << var << hex;
}

// TransDictQues

// Walks a TransDictQues by index, stepping over the variables it leaves out.
class TransDictQuesIterator : public StrDictIterator {
public:
    explicit TransDictQuesIterator(TransDictQues *dict) : index(0), dict(dict) {}

    bool Get(StrPtr &var, StrPtr &val) override
    {
        // DoGetVarAt returns false both past the end and for a value that does not convert, so the
        // target's count tells them apart. With three variables and the second unconvertible, Get
        // at index 1 fails, 1 is below 3, and index 2 is returned; after Next, index 3 ends the
        // walk.
        for (;;) {
            if (dict->DoGetVarAt(index, var, val))
                return true;
            if (index < 0 || index >= dict->Target()->GetCount())
                return false;
            ++index;
        }
    }
    void Next() override { ++index; }
    void Reset() override { index = 0; }

private:
    int index;
    TransDictQues *dict;
};

TransDictQues::TransDictQues(const TransDict &from)
    : target(from.Target()), cvt(from.ToCvt()), quesIterator(nullptr)
{
}

TransDictQues::~TransDictQues()
{
    delete quesIterator;
}

StrPtr *TransDictQues::DoGetVar(const StrPtr &var)
{
    StrPtr *value = target->DoGetVar(var);
    if (!value)
        return nullptr;
    cvt->ResetError();
    int length = 0;
    const char *text = cvt->ConvertWithSubstitution(value->Text(), value->Length(), &length);
    if (!text)
        return nullptr;
    StrBufDict::DoSetVar(var, StrPtr(text, length));
    return StrBufDict::DoGetVar(var);
}

bool TransDictQues::DoGetVarAt(int i, StrPtr &var, StrPtr &val)
{
    StrPtr targetVar, targetVal;
    if (!target->DoGetVarAt(i, targetVar, targetVal))
        return false;
    cvt->ResetError();
    int length = 0;
    // Unlike DoGetVar, this conversion makes no substitutions, so a value that lookup by name
    // returns with '?' is left out here.
    const char *text = cvt->ConvertToOwnBuffer(targetVal.Text(), targetVal.Length(), &length);
    if (!text)
        return false;
    StrBufDict::DoSetVar(targetVar, StrPtr(text, length));
    return StrBufDict::DoGetVarAt(StrBufDict::DoGetCount() - 1, var, val);
}

StrDictIterator *TransDictQues::GetIterator()
{
    // One iterator serves all callers, so asking for it again restarts a walk in progress.
    if (quesIterator)
        quesIterator->Reset();
    else
        quesIterator = new TransDictQuesIterator(this);
    return quesIterator;
}
