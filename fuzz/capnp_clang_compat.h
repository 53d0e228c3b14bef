// Forced into the package sources when they are built with a recent clang
// (the fuzz build): the installed Cap'n Proto headers compare `const char*`
// with kj::StringPtr in a way that clang's C++20 operator rewriting rejects.
// These overloads are found first and do the same comparison.
#pragma once

#include <kj/string.h>

namespace capnp {
inline bool operator==(const char* a, kj::StringPtr b) { return b == kj::StringPtr(a); }
inline bool operator!=(const char* a, kj::StringPtr b) { return !(b == kj::StringPtr(a)); }
}  // namespace capnp
