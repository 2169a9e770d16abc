// The HAR 1.2 document of a list of recorded entries, written compactly as JSON:
// {"log":{"version":"1.2","creator":{"name":"orvella-plugin-framework","version":"1.0"},
// "entries":[...]}}. Pure functions over entries the caller owns.
#pragma once

#include <string>
#include <vector>

#include "backend/harcapture/entry.h"

namespace tarnix::backend::harcapture {

// The document of `entries` in their order.
std::string WriteDocument(const std::vector<EntrySharedPtr>& entries);
// The same, freeing each entry's captured bytes as soon as they are written (the entries keep
// every other member).
std::string WriteDocumentReleasing(std::vector<EntrySharedPtr>& entries);

}  // namespace tarnix::backend::harcapture
