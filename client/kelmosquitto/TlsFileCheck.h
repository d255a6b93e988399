#pragma once

#include <string>

// Whether a file can serve the TLS layer in the role it is given, checked
// the way libmosquitto loads it at connect (PEM, through OpenSSL): the
// library itself only opens the files when they are set, so a directory, an
// empty file or a key in place of a certificate would otherwise show only as
// a failed handshake at every connect. Only regular files are read, so a
// device or a FIFO never blocks or fills memory.
namespace tlsfile {

enum class Role {
    CaCertificates,  // the certificates that the server's must chain to
    Certificate,     // the client's certificate (chain)
    PrivateKey,      // the client's key, encrypted or not
};

enum class Problem {
    None,
    Unreadable,      // missing, or not readable by this process
    NotRegularFile,  // a directory, a device, a FIFO
    NoCertificate,   // no PEM certificate that OpenSSL can read
    NoPrivateKey,    // no PEM private key
};

Problem check(const std::string& strPath, Role role);

// A short phrase for a problem, such as "not a regular file".
const char* text(Problem problem);

}  // namespace tlsfile
