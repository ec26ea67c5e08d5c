/*
 * Exits with the argument count, since routed() yields 2.
 */
#include "area/routes/routes.h"
#include "app/app_args.h"
#include "core/core.h"
int main(int argc, char**) { return area::routed() - 2 + argCount(argc); }
