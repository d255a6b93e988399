#pragma once

#include <string>

// Why the CA file at strPath gives TLS no certificate to trust: "not a
// regular file" or "no certificate in it"; empty when it is usable, and also
// when it is missing or unreadable, which setTls reports itself. Only regular
// files are read, so a device or a FIFO never blocks or fills memory; the
// file is loaded the way the library loads it at connect.
std::string caFileProblem(const std::string& strPath);
