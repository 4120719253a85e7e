#include "network/tls_trust.h"

extern "C" {
#include <libavutil/dict.h>
}

#include <cstdlib>

#include "platform/platform.h"

namespace {

// Where Linux systems keep the bundle of trusted authorities: Debian and Ubuntu (Alpine and Arch link it
// there too), Fedora and RHEL, RHEL 7 and later's extracted bundle, openSUSE, and Alpine's and the BSDs'.
constexpr const char *AE_SYSTEM_BUNDLES[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

const char *trusted_bundle()
{
    // Named by the host: taken as it is, so a bundle that cannot be read fails every https open rather
    // than falling back to another.
    if (const char *named = std::getenv("SSL_CERT_FILE"); named && *named)
        return named;
    for (const char *path : AE_SYSTEM_BUNDLES) {
        ae_file_id id{};
        if (ae_path_stat(path, &id) == ae_path_kind::regular)
            return path;
    }
    return nullptr;
}

}  // namespace

void ae_tls_verify_options(AVDictionary **opts)
{
    // Older FFmpeg verifies only when asked.
    av_dict_set(opts, "tls_verify", "1", 0);
    if (const char *bundle = trusted_bundle())
        av_dict_set(opts, "ca_file", bundle, 0);
}
