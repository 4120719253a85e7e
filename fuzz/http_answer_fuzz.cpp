// The library's own reading of an http answer's head (the first look at a remote file), and the gate's walk
// through an address's schemes: bytes in, and what comes out must never carry a line break into a request
// the library makes later, nor a location from an answer that is no redirect.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "network/http_look.h"
#include "rules/gate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    ae_http_answer a;
    ae_http_parse_answer("http://host.example:8080/dir/a.mp4?x=1", bytes, &a);
    const int s = a.status;
    fuzz_check(a.location.empty() || s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    fuzz_check(a.location.find_first_of("\r\n") == std::string::npos);
    // A validator is one header line, ended once: it goes into every later request as it is.
    if (!a.validator.empty()) {
        fuzz_check(a.validator.rfind("If-Match: ", 0) == 0 || a.validator.rfind("If-Unmodified-Since: ", 0) == 0);
        fuzz_check(a.validator.find_first_of("\r\n") == a.validator.size() - 2);
        fuzz_check(s == 200 || s == 206);
    }
    fuzz_check(a.error == 0 || a.status == 0);

    // The same bytes as an address (up to the first NUL, as the library takes it): no lookups are made for
    // these origins.
    const std::string url = bytes.substr(0, bytes.find('\0'));
    for (const ae_origin_kind kind : {ae_origin_kind::host_path, ae_origin_kind::host_address})
        fuzz_check(ae_gate_protocols(ae_origin{kind, ae_address_class::outside}, url.c_str()).find_first_of("\r\n") ==
                   std::string::npos);
    ae_gate_pass pass;
    ae_gate_judge(ae_origin{ae_origin_kind::local_list, ae_address_class::outside}, url.c_str(), &pass);
    fuzz_check(pass.pin.empty());
    return 0;
}
