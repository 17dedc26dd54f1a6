#include "lib/support/vararray.h"

#include "lib/support/strbuf.h"

VarArray::~VarArray() { delete[] elems; }
void **VarArray::New(bool) { return nullptr; }
void VarArray::Grow() {}
void VarArray::Remove(int) {}
void *VarArray::Replace(int, void *) { return nullptr; }
VVarArray::~VVarArray() = default;
void VVarArray::Sort(int, int) {}
int StrVarArray::Compare(const void *, const void *) const { return 0; }
StrArray::StrArray() : array(new StrVarArray) {}
StrArray::~StrArray() { delete array; }
StrBuf *StrArray::Put() { return nullptr; }
StrBuf *StrArray::Get(int) const { return nullptr; }
int StrArray::Count() const { return 0; }
void StrArray::Clear() {}
void StrArray::CopyFrom(const StrArray &) {}
void StrArray::Sort(bool) {}
