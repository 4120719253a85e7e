// What an https input's certificate is checked against. The chain must reach a trusted authority and the
// certificate must name the host asked for, as curl, Python and Node check it; a host adds its own
// authority by naming a bundle that holds it in SSL_CERT_FILE.
#pragma once

struct AVDictionary;

// Adds to an open's options what makes FFmpeg's TLS verify the peer: verification on, and the bundle of
// trusted authorities (SSL_CERT_FILE when set, else the system's bundle where the common systems keep it;
// with none found, the TLS library's own default).
void ae_tls_verify_options(AVDictionary **opts);
