#pragma once

// What every process of the program sets before Qt starts: the heap's thresholds, the event
// dispatcher, and the names under which settings and logs are found. The desktop program and
// the mount-only program share it, so a mount finds the same settings and log folder whichever
// of them runs it.

namespace ProcessSetup {

void prepare();
// Opens this run's log ("kestrelfen"), which shifts the earlier runs' logs back by one: only a
// program that goes on to run may call it, never a later desktop start that hands over.
void startLog();

} // namespace ProcessSetup
