// Forced into every compilation of the thread-sanitizer build (-include).
//
// Debian's protobuf was built without the thread sanitizer, while its map_field.h adds members to MapFieldBase
// when __SANITIZE_THREAD__ is defined: our code and the library would disagree on the layout and crash. The
// standard library sees the macro first (its own race annotations stay on), then the macro goes, so every
// third-party header keeps the layout its library was built with. Our own code that scales its work to the
// sanitizer asks for PALISOR_THREAD_SANITIZER instead.
#pragma once

#ifdef __cplusplus
#include <version>
#endif
#ifdef __SANITIZE_THREAD__
#define PALISOR_THREAD_SANITIZER 1
#undef __SANITIZE_THREAD__
#endif
