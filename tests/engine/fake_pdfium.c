/* A stand-in library exporting every bound name as an empty function, for the
 * tests of the library search. Built once whole and once with one name
 * renamed away (VL_FAKE_RENAME). */
#define VL_PDFIUM_FN(name) __attribute__((visibility("default"))) void name(void) {}
#include "core/engine/pdfium_names.inc"
