// How a running extraction is shown: one line of text from its progress.
#pragma once

#include <chrono>
#include <string>

#include "audioextract.hpp"

using clock_type = std::chrono::steady_clock;

// The line for one extraction: a bar of 24 cells, percent, position, packets, speed and the output's file
// name when bar is set; otherwise a plain line of the same facts.
std::string progress_line(const audioextract::progress &p, clock_type::time_point started, const std::string &output,
                          bool bar);
