/*
 * Builds an ordered list of candidates, $AUDIOEXTRACT_MODULE first and then the host's own places,
 * and loads from the first one that opens.
 */
#include "find_module.h"

#include <cstdlib>
#include <vector>

#include "host_os.h"

bool ae_module_load(ae_module *m, std::string *error)
{
    std::vector<std::string> candidates;
    if (const char *env = std::getenv("AUDIOEXTRACT_MODULE"))
        candidates.push_back(env);
    for (const std::string &place : host_module_places())
        candidates.push_back(place);

    std::string reason;
    for (const std::string &c : candidates)
        if (ae_module_open(m, c, &reason))
            return true;
    *error = std::string("cannot load ") + kModuleFile + ": " + reason;
    return false;
}
