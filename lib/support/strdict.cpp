#include "lib/support/strdict.h"

#include "lib/support/vararray.h"

StrDictIterator::~StrDictIterator() = default;
bool StrDictBasicIterator::Get(StrPtr &var, StrPtr &val) { return dict->DoGetVarAt(index, var, val); }
const StrPtr &StrVarName::Make(const StrPtr &name, int) { return name; }
const StrPtr &StrVarName::Make(const StrPtr &name, int, int) { return name; }
StrDict::~StrDict() { delete iterator; }
StrDictIterator *StrDict::GetIterator() { return nullptr; }
void StrDict::SetVar(const StrPtr &, int, int, long long) {}
void StrDict::SetVar(const StrPtr &, int, long long) {}
void StrDict::SetVar(const StrPtr &, int, int, int) {}
void StrDict::SetVar(const StrPtr &, int, int) {}
void StrDict::SetVar(const StrPtr &, int, int, unsigned char) {}
void StrDict::SetVar(const StrPtr &, int, unsigned char) {}
void StrDict::SetVar(const StrPtr &, int, int, long) {}
void StrDict::SetVar(const StrPtr &, int, long) {}
void StrDict::SetVar(const StrPtr &, int, int, const StrPtr &) {}
void StrDict::SetVar(const StrPtr &, int, const StrPtr &) {}
void StrDict::SetVar(const StrPtr &, long long) {}
void StrDict::SetVar(const StrPtr &, int) {}
void StrDict::SetVar(const StrPtr &, unsigned char) {}
void StrDict::SetVar(const StrPtr &, long) {}
void StrDict::DoSetVar(const StrPtr &, const StrPtr &) {}
void StrDict::DoRemoveVar(const StrPtr &) {}
bool StrDict::DoGetVarAt(int, StrPtr &, StrPtr &) { return false; }
void StrDict::DoSetError(const StrPtr &, Error *) {}
void StrDict::DoClear() {}
void StrDict::DoReset() {}
StrPtr *StrDict::GetVar(const StrPtr &, int) { return nullptr; }
StrPtr *StrDict::GetVar(const StrPtr &, int, int) { return nullptr; }
StrPtr *StrDict::GetVar(const char *, Error *) { return nullptr; }
StrPtr *StrDict::GetVar(const StrPtr &, Error *) { return nullptr; }
void StrDict::SetVar(const char *, const char *) {}
void StrDict::SetVar(const char *) {}
void StrDict::SetVar(const char *, const StrPtr *) {}
void StrDict::ReplaceVar(const char *, const char *) {}
void StrDict::ReplaceVar(const StrPtr &, const StrPtr &) {}
void StrDict::SetArgv(int, const char *const *) {}
void StrDict::CopyVars(StrDict &) {}
BufferDict::BufferDict(const BufferDict &other) : StrDict(other), count(0) {}
BufferDict &BufferDict::operator=(const BufferDict &) { return *this; }
BufferDict::~BufferDict() = default;
StrPtr *BufferDict::DoGetVar(const StrPtr &) { return nullptr; }
void BufferDict::DoSetVar(const StrPtr &, const StrPtr &) {}
void BufferDict::DoRemoveVar(const StrPtr &) {}
bool BufferDict::DoGetVarAt(int, StrPtr &, StrPtr &) { return false; }
void BufferDict::DoClear() {}
StrPtrDict::StrPtrDict() : entries(new VarArray), allocated(0), count(0) {}
StrPtrDict::~StrPtrDict() { delete entries; }
StrPtr *StrPtrDict::DoGetVar(const StrPtr &) { return nullptr; }
void StrPtrDict::DoSetVar(const StrPtr &, const StrPtr &) {}
void StrPtrDict::DoRemoveVar(const StrPtr &) {}
bool StrPtrDict::DoGetVarAt(int, StrPtr &, StrPtr &) { return false; }
StrBufDict::StrBufDict() : entries(new VarArray), allocated(0), count(0) {}
StrBufDict::~StrBufDict() { delete entries; }
StrPtr *StrBufDict::DoGetVar(const StrPtr &) { return nullptr; }
void StrBufDict::DoSetVar(const StrPtr &, const StrPtr &) {}
void StrBufDict::DoRemoveVar(const StrPtr &) {}
bool StrBufDict::DoGetVarAt(int, StrPtr &, StrPtr &) { return false; }
StrPtrArray::~StrPtrArray() { delete[] items; }
bool StrPtrArray::Put(const StrPtr &, Error *) { return false; }
bool StrPtrArray::Grow(int, Error *) { return false; }
