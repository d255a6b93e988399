/*
 * Counts handler scopes per thread, so nested ones unwind correctly.
 */
#include "HandlerScope.h"

namespace {
thread_local int t_nDepth = 0;
}

HandlerScope::HandlerScope()
{
    ++t_nDepth;
}

HandlerScope::~HandlerScope()
{
    --t_nDepth;
}

bool HandlerScope::active()
{
    return t_nDepth > 0;
}
