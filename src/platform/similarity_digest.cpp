// ssdeep through libfuzzy's streaming state (any length; the total told first,
// as the `ssdeep` command does, so that the block sizes below it are skipped).
#include <fuzzy.h>

#include <memory>
#include <new>

#include "platform/similarity_digest.h"

namespace tarnwick::platform {

std::string SsdeepOf(std::string_view bytes) {
    const std::unique_ptr<fuzzy_state, decltype(&fuzzy_free)> state(fuzzy_new(), &fuzzy_free);
    if (!state || fuzzy_set_total_input_length(state.get(), bytes.size()) != 0 ||
        fuzzy_update(state.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 0)
        throw std::bad_alloc();
    char result[FUZZY_MAX_RESULT];
    if (fuzzy_digest(state.get(), result, 0) != 0) throw std::bad_alloc();
    return std::string(result);
}

}  // namespace tarnwick::platform
