// Translating dictionaries: a StrDict laid over another dictionary whose text is
// in another charset. Reads come back in the reader's charset, writes go to the
// other dictionary in its own.
//
// TransDict translates both ways and reports every text that does not
// translate; TransDictQues is a read-only view over the same pair for texts
// meant for people, with '?' for characters that have no equivalent.
//
//   TransDict vars(&rpcVars, CharSetCvt::MakeConverter(CharSetApi::CS_UTF8, CharSetApi::CS_ISO8859_1), &e);
//   StrPtr *desc = vars.GetVar("desc");   // null, with e set, if it won't fit
#pragma once

#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"

class CharSetCvt;
class Error;

class TransDict : public StrBufDict {
public:
    // target is borrowed. cvt converts from the target's charset to the reader's;
    // the dictionary owns it and makes its reverse for writing. Translation
    // failures are reported into e (borrowed; may be null).
    TransDict(StrDict *target, CharSetCvt *cvt, Error *e = nullptr);
    ~TransDict() override;

    // The variable's value translated for the reader, served from the cache of
    // earlier translations when there; null when absent or untranslatable.
    StrPtr *DoGetVar(const StrPtr &var) override;
    // Stores the value, translated, in the target under the same name; an
    // untranslatable value leaves the target unchanged.
    void DoSetVar(const StrPtr &var, const StrPtr &val) override;
    // Variable i of the target, translated. Never drops a variable: a name that
    // does not translate reads as "variable" plus the index, a value as
    // "untranslatable".
    bool DoGetVarAt(int i, StrPtr &var, StrPtr &val) override;
    // After a failed translation: the translation warning with the failing bytes
    // in hexadecimal; otherwise the usual required-parameter message.
    void DoSetError(const StrPtr &var, Error *e) override;

    // Removal, clearing and counting act on the cache only (StrBufDict's).

    StrDict *Target() const { return target; }
    CharSetCvt *ToCvt() const { return toCvt; }
    CharSetCvt *FromCvt() const { return fromCvt; }
    // The converter error of the last translation (CharSetCvt::Errors).
    int LastError() const { return lastError; }
    // The last text that did not translate.
    const StrBuf &Failed() const { return failed; }

private:
    // Records the outcome of a translation by cvt for var: lastError, then a
    // cleared errorOut and, after a failure, the warning in it.
    void Report(CharSetCvt *cvt, const StrPtr &var);
    void Keep(const StrPtr &text);

    StrDict *target;
    CharSetCvt *toCvt;
    CharSetCvt *fromCvt;
    int lastError;
    Error *errorOut;
    StrBuf failed;
};

class TransDictQuesIterator;

// A read-only view for messages and prompts. It borrows the target and the
// reading converter of a TransDict, so it must be deleted before that one.
class TransDictQues : public StrBufDict {
public:
    explicit TransDictQues(const TransDict &from);
    ~TransDictQues() override;

    // The value with every untranslatable character as '?'; null when absent or
    // when the value ends inside a character.
    StrPtr *DoGetVar(const StrPtr &var) override;
    // Variable i of the target with its value converted; false for a variable
    // whose value does not convert, which is left out.
    bool DoGetVarAt(int i, StrPtr &var, StrPtr &val) override;
    // Walks every variable that converts: a variable left out does not end the
    // walk, as it would with the plain indexed iterator.
    StrDictIterator *GetIterator() override;

    StrDict *Target() const { return target; }

private:
    StrDict *target;
    CharSetCvt *cvt;
    TransDictQuesIterator *quesIterator;
};
