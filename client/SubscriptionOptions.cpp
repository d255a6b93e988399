/*
 * Packs subscription options into the bits that MQTT 5 uses for them, and unpacks them again.
 */
#include <kelmosquitto/SubscriptionOptions.h>

#include <mqtt_protocol.h>

namespace {

// Retain handling is a two-bit field above the two flags.
constexpr int kRetainHandlingShift = 4;

}  // namespace

// qos is left out and travels apart. noLocal with retainHandling 2 gives 4 | 32 = 36; a
// retainHandling of 5 is masked to 1.
int SubscriptionOptions::optionBits() const
{
    return (noLocal ? MQTT_SUB_OPT_NO_LOCAL : 0) |
           (retainAsPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0) |
           ((retainHandling & 0x3) << kRetainHandlingShift);
}

SubscriptionOptions SubscriptionOptions::fromBits(int qos, int bits)
{
    SubscriptionOptions options;
    options.qos = qos;
    options.noLocal = (bits & MQTT_SUB_OPT_NO_LOCAL) != 0;
    options.retainAsPublished = (bits & MQTT_SUB_OPT_RETAIN_AS_PUBLISHED) != 0;
    options.retainHandling = (bits >> kRetainHandlingShift) & 0x3;
    return options;
}
