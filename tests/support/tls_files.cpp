/*
 * Builds a set of throwaway TLS certificates and keys by running the openssl command-line tool in
 * one folder. The CA has to come first, because signing the two server certificates reads ca.pem
 * and ca.key from there. The steps are chained with &&, so the first failure skips the rest and
 * the caller gets nullopt instead of paths.
 */
#include "support/tls_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quilm_test {

namespace {

bool run(const std::string& dir, const std::string& command) {
    // The cd lasts only for this one shell, so commands can use bare file names. Output is
    // appended, which keeps every step's messages in one openssl.log.
    const std::string line = "cd '" + dir + "' && " + command + " >>openssl.log 2>&1";
    return std::system(line.c_str()) == 0;
}

bool write(const std::string& path, const std::string& text) {
    // If the open fails, the insertion does nothing and the result is false.
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// A key and a certificate for `san`, signed by the test CA.
bool signed_cert(const std::string& dir, const std::string& name, const std::string& cn,
                 const std::string& san) {
    // Signing a request does not copy its extensions by default, so they go in through this file:
    // "server" gives server.ext.
    const std::string ext = name + ".ext";
    if (!write(dir + "/" + ext, "subjectAltName=" + san +
                                    "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,"
                                    "keyEncipherment\nextendedKeyUsage=serverAuth\n"))
        return false;
    return run(dir,
               "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
               "-keyout " +
                   name + ".key -out " + name + ".csr -subj '/CN=" + cn + "'") &&
           run(dir, "openssl x509 -req -in " + name +
                        ".csr -CA ca.pem -CAkey ca.key "
                        "-CAcreateserial -days 2 -out " +
                        name + ".pem -extfile " + ext);
}

}  // namespace

std::optional<TlsFiles> make_tls_files(const std::string& dir) {
    // With an error code, failure does not throw, and an existing folder is no error.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::nullopt;
    const std::string ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Each bad certificate differs in one respect: "wrong" has a trusted issuer but another name,
    // "untrusted" has the server's names but signs itself.
    const bool ok =
        run(dir, "openssl req -x509 " + ec_key +
                     " -keyout ca.key -out ca.pem -days 2 "
                     "-subj '/CN=quilm test CA' -addext 'basicConstraints=critical,CA:TRUE' "
                     "-addext 'keyUsage=critical,keyCertSign,cRLSign'") &&
        signed_cert(dir, "server", "localhost", "DNS:localhost,IP:127.0.0.1") &&
        signed_cert(dir, "wrong", "wrong.invalid", "DNS:wrong.invalid") &&
        run(dir, "openssl req -x509 " + ec_key +
                     " -keyout untrusted.key -out untrusted.pem -days 2 "
                     "-subj '/CN=localhost' -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'");
    if (!ok) return std::nullopt;
    TlsFiles f;
    f.dir = dir;
    f.ca_cert = dir + "/ca.pem";
    f.server_cert = dir + "/server.pem";
    f.server_key = dir + "/server.key";
    f.wrong_name_cert = dir + "/wrong.pem";
    f.wrong_name_key = dir + "/wrong.key";
    f.untrusted_cert = dir + "/untrusted.pem";
    f.untrusted_key = dir + "/untrusted.key";
    return f;
}

}  // namespace quilm_test
