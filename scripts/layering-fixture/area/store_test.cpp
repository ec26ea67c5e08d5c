/*
 * Exits 0 when stored() gives the expected 2, otherwise 1.
 */
#include "area/store.h"
#include "area/area_test_support.h"
int main() { return area::stored() == area::expected() ? 0 : 1; }
