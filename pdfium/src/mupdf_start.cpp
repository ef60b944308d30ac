// Where MuPDF's code begins in the library. It is linked right after our
// own code, so every change in the size of ours moved MuPDF's hot loops
// against the cache lines and the 32-byte boundaries the processor's
// branch predictor works in: drawing one 100 MB image took 201-227 ms
// from one build to the next of the same MuPDF, its scaling loop as fast
// as its place. This function, alone in its object and aligned to a page,
// is linked between the two (pdfium/CMakeLists.txt), so that MuPDF's code
// stands at the same place within a page whatever our code's size.
extern "C" __attribute__((aligned(4096), used, visibility("hidden"))) void vl_mupdf_code_start() {}
