// Definitions of member functions that read or write one member under the class's annotated `_mutex`: a class
// whose shared state is a set of such members lists them one line each.
#pragma once

#include "orvik/threads/annotated_mutex.h"

// Generates out-of-class member definitions that hold `_mutex` for a single read or write, so two
// calls in a row are not atomic together. The class must declare the members with matching
// signatures, the getter non-const. The expansions are not inline and belong in one source file.
// With a value as `Type`, the result is copied before the lock is released.
#define PERENNA_LOCKED_GETTER(Class, Type, getter, member)                                                             \
    Type Class::getter()                                                                                               \
    {                                                                                                                  \
        orvik::threads::MutexLock lock(_mutex);                                                                        \
        return member;                                                                                                 \
    }

// `Argument` is separate from the getter's type so that a string can be returned by value yet
// taken by const reference.
#define PERENNA_LOCKED_SETTER(Class, Argument, setter, member)                                                         \
    void Class::setter(Argument value)                                                                                 \
    {                                                                                                                  \
        orvik::threads::MutexLock lock(_mutex);                                                                        \
        member = value;                                                                                                \
    }

// A type with a comma outside parentheses, such as a map's, would split into two macro arguments
// and needs an alias.
#define PERENNA_LOCKED_ACCESSORS(Class, Type, Argument, getter, setter, member)                                        \
    PERENNA_LOCKED_GETTER(Class, Type, getter, member)                                                                 \
    PERENNA_LOCKED_SETTER(Class, Argument, setter, member)
