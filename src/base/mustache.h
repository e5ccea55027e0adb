#pragma once
// The mustache template engine (Debian's libkainjow-mustache-dev). Its header
// includes <iostream> but uses none of the standard stream objects; the include is
// skipped so that their set-up (locale and eight streams, a sizeable share of a
// `--version` run) is not done at every start of the program.
#include <istream>
#include <ostream>
#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
#include <kainjow/mustache.hpp>
#undef _GLIBCXX_IOSTREAM
#else
#include <kainjow/mustache.hpp>
#endif
