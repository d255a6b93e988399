/*
 * Tests whether a file can serve in its TLS role before a connection needs it. check() goes from
 * path to content: the file must exist, be regular and be readable before OpenSSL parses it,
 * either as certificates through a temporary context or in a PEM scan for a key. The first test
 * that fails decides the Problem, which text() turns into a phrase.
 */
#include <kelmosquitto/TlsFileCheck.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tlsfile {

namespace {

// For the certificate roles; the context lives just for this call, so nothing loaded here reaches
// a connection.
bool loadsIntoContext(const std::string& strPath, Role role)
{
    SSL_CTX* pContext = SSL_CTX_new(TLS_client_method());
    if (pContext == nullptr) {
        return true;  // no way to tell here; the connect will say what fails
    }
    const bool bLoaded =
        role == Role::CaCertificates
            ? SSL_CTX_load_verify_locations(pContext, strPath.c_str(), nullptr) == 1
            : SSL_CTX_use_certificate_chain_file(pContext, strPath.c_str()) == 1;
    SSL_CTX_free(pContext);
    return bLoaded;
}

// Looks for the PEM block of a key without decrypting it: the password may
// only come at connect.
bool holdsPrivateKey(const std::string& strPath)
{
    BIO* pFile = BIO_new_file(strPath.c_str(), "r");
    if (pFile == nullptr) {
        return false;
    }
    static const char kSuffix[] = "PRIVATE KEY";
    const std::size_t nSuffix = sizeof kSuffix - 1;
    bool bFound = false;
    char* pName = nullptr;
    char* pHeader = nullptr;
    unsigned char* pData = nullptr;
    long nLength = 0;
    while (!bFound && PEM_read_bio(pFile, &pName, &pHeader, &pData, &nLength) == 1) {
        const std::size_t nName = std::strlen(pName);
        // Matches the end of the block name, so plain, ENCRYPTED, RSA and EC keys all count: for
        // "RSA PRIVATE KEY" the comparison starts at 15 - 11 = 4. Other blocks, such as a
        // certificate ahead of the key, are passed over.
        bFound = nLength > 0 && nName >= nSuffix &&
                 std::strcmp(pName + nName - nSuffix, kSuffix) == 0;
        OPENSSL_free(pName);
        OPENSSL_free(pHeader);
        // Wipes the key bytes before freeing them.
        OPENSSL_clear_free(pData, static_cast<std::size_t>(nLength));
    }
    BIO_free(pFile);
    return bFound;
}

}  // namespace

Problem check(const std::string& strPath, Role role)
{
    struct stat status {};
    if (strPath.empty() || stat(strPath.c_str(), &status) != 0) {
        return Problem::Unreadable;
    }
    // Comes before the file is opened: opening a FIFO would block until a writer came.
    if (!S_ISREG(status.st_mode)) {
        return Problem::NotRegularFile;
    }
    if (access(strPath.c_str(), R_OK) != 0) {
        return Problem::Unreadable;
    }
    Problem problem = Problem::None;
    if (role == Role::PrivateKey) {
        problem = holdsPrivateKey(strPath) ? Problem::None : Problem::NoPrivateKey;
    } else {
        problem = loadsIntoContext(strPath, role) ? Problem::None : Problem::NoCertificate;
    }
    // The library prints this thread's OpenSSL errors on its next failure.
    ERR_clear_error();
    return problem;
}

const char* text(Problem problem)
{
    switch (problem) {
    case Problem::None:
        return "usable";
    case Problem::Unreadable:
        return "cannot be read";
    case Problem::NotRegularFile:
        return "not a regular file";
    case Problem::NoCertificate:
        return "no certificate in it";
    case Problem::NoPrivateKey:
        return "no private key in it";
    }
    return "unknown problem";
}

}  // namespace tlsfile
