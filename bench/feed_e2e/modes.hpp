#pragma once
// One entry per transport: each forks its sender, then per CPU count prints its floor (a one-thread
// read + decode + apply loop on the same sender) and the real cycle.
#include "measure.hpp"

namespace kestrune::bench {

int run_ws(const Options& o);
int run_quic(const Options& o, bool streams);
int run_tws(const Options& o);

}  // namespace kestrune::bench
