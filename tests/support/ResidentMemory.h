#pragma once

// What a memory bound in a test needs: this process's resident size, and
// whether a sanitizer (whose shadow memory and quarantine grow it) is in.

namespace testsupport {

// Resident set size of this process in KiB.
long residentKilobytes();
// Built with AddressSanitizer or ThreadSanitizer.
bool sanitized();

}  // namespace testsupport
