#pragma once

// How many waits the report listeners of this program have come back from,
// so far: a figure for the tests, which check that a listener with nothing
// to do sleeps through its wait period whatever reaches the machine.
unsigned long ListenerWaits();
