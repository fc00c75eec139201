#pragma once
// Certificates made at test time with the openssl command line: a test CA, a server certificate
// it signed for "localhost" and 127.0.0.1, one it signed for another name, and a self-signed one
// for "localhost" and 127.0.0.1 that no trust file holds.

#include <optional>
#include <string>

namespace quilm_test {

struct TlsFiles {
    std::string dir;
    std::string ca_cert;  // the trust file for the client
    std::string server_cert, server_key;
    std::string wrong_name_cert, wrong_name_key;
    std::string untrusted_cert, untrusted_key;
};

// Writes the files under `dir` (made when missing); none when openssl fails (its output is in
// dir/openssl.log).
std::optional<TlsFiles> make_tls_files(const std::string& dir);

}  // namespace quilm_test
