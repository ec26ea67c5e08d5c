/*
 * Exits with the argument count, calling stored() without the routes.
 */
#include "app/app_args.h"
#include "area/area.h"
int main(int argc, char**) { return area::stored() - 2 + argCount(argc); }
