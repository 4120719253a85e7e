// Where the command-line host and the benchmark find the library module.
#pragma once

#include <string>

#include "module.h"

// Loads belmarun-audioextract.so: from $AUDIOEXTRACT_MODULE if set, else beside this program, else from the
// installed library directory, else by the loader's search path. Returns false with a reason in *error.
bool ae_module_load(ae_module *m, std::string *error);
