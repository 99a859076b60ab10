#pragma once

namespace zelt {

// A fair, independent draw of +1.0 or -1.0 from the calling thread's generator, which is seeded
// from the operating system's entropy source on the thread's first draw. Throws InternalError if
// the entropy source cannot be read.
double draw_sign();

}  // namespace zelt
