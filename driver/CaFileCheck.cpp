#include "CaFileCheck.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string caFileProblem(const std::string& strPath)
{
    struct stat status {};
    if (strPath.empty() || stat(strPath.c_str(), &status) != 0 ||
        access(strPath.c_str(), R_OK) != 0) {
        return "";
    }
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    SSL_CTX* pContext = SSL_CTX_new(TLS_client_method());
    if (pContext == nullptr) {
        ERR_clear_error();
        return "";  // no way to tell here; the connect will say what fails
    }
    const bool bLoaded = SSL_CTX_load_verify_locations(pContext, strPath.c_str(), nullptr) == 1;
    SSL_CTX_free(pContext);
    // The library prints this thread's OpenSSL errors on its next failure.
    ERR_clear_error();
    return bLoaded ? "" : "no certificate in it";
}
