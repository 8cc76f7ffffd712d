// Large memory pages for the heap.
//
// A run over a large input touches tens of megabytes that it allocates in
// small pieces (the database's pages, the scanner's compiler), and every
// first touch of a 4 KiB page is a page fault: on a virtual machine most of
// the run's time at 1,000 patterns went to them. Transparent huge pages of
// 2 MiB take a five-hundredth of those faults. The kernel gives them to a
// region that asks (madvise) when it is set to "madvise", the common
// default, so the heap asks for them. Measured on 16 MiB of raw code: a
// fresh load and analysis takes half the time with them (4,500 faults
// become 700). The heap's first piece, below its first aligned 2 MiB, is
// left unused: an open of a saved database, which allocates a few hundred
// KiB, then takes one huge page instead of 60 small ones, and a fresh load
// of 16 MiB 235 page faults in all instead of 825 (2 MiB more memory at
// most).
#pragma once

namespace cli {

// Makes the allocator take its memory from one heap region that is advised
// to use huge pages: for every thread, large blocks too rather than each
// from a mapping of its own, and the region grown in large steps and never
// given back during the run (it ends with the process). Where the kernel
// has no such pages the heap is only shared and grown that way. Call first
// thing in main, before anything large is allocated or a thread started.
void UseLargePages();

}  // namespace cli
