/*
 * Resets a Snapshot record and renders it as text, in full for the log or as a short error
 * message. Both forms print the error code through errorCodeText.
 */
#include <Snapshot/platform/linux/snapshot-controller.h>

#include <cstdio>

namespace Snapshot {

std::string errorCodeText(int64_t error_code)
{
    // Sixteen hex digits for 64 bits plus the terminator. Negative codes use the full width: -28
    // gives ffffffffffffffe4.
    char text[17];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(error_code));
    return text;
}

void Snapshot::Clear()
{
    id.clear();
    set_id.clear();
    source.clear();
    device_name.clear();
    shadow_path.clear();
    mount_path.clear();
    provider_id.clear();
    error_reason.clear();
    create_time = 0;
    attribute = 0;
    error_code = 0;
}

std::string Snapshot::ToString() const
{
    std::string text = "Snapshot: {\n";
    // Each label ends with an opening quote, and this helper adds the closing quote and the
    // newline.
    const auto line = [&](const char* label, const std::string& value) { text += label + value + "'\n"; };
    line("- id: '", id);
    line("- set_id: '", set_id);
    line("- source: '", source);
    line("- device_name: '", device_name);
    line("- shadow path: '", shadow_path);
    line("- mount_path: '", mount_path);
    line("- provider_id: '", provider_id);
    line("- create_time: '", std::to_string(create_time));
    line("- attribute: '", std::to_string(attribute));
    line("- error_reason: '", error_reason);
    line("- error_code: '", errorCodeText(error_code));
    return text + " }";
}

std::string Snapshot::ToErrorMsg() const
{
    return "{\"source\": \"" + source + "\", \"error_code\": \"" + errorCodeText(error_code) + "\"}";
}

} // namespace Snapshot
