// The temporary file an output is written to before it takes its name, and what a killed host left.
//
// A temporary file is named ".audioextract-HOST-ID-PID-NUMBER.part" beside the output, where ID is a hash
// of everything that tells whose process ids PID is one of: the machine's whole name, its boot and (on
// Linux) the process-id namespace. A process that is killed leaves its temporary files behind; the next
// output written into a folder removes those whose owner is exactly this one and whose process is gone.
// Any other file is never touched: another machine's (a folder shared by a cluster), another container's
// on this machine (they share names and process ids), and any name that is not unambiguously ours: only
// its writer's own system can tell whether that writer still runs.
#pragma once

#include <cstddef>
#include <string>

// "HOST-ID": whose temporary files this process's are.
const std::string &ae_temp_owner();

// Writes a new temporary name for an output whose folder is the first dir_len bytes of path into out.
// False when it does not fit.
bool ae_temp_name(char *out, size_t cap, const char *path, size_t dir_len);

// Removes what this machine's ended processes left in the folder (the first dir_len bytes of path).
void ae_remove_leftovers(const char *path, size_t dir_len);
