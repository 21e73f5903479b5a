#include "agent/agent_schema.h"

#include <stdexcept>

#include "agent/agent_ids.h"

static size_t code_points(const std::string &text)
{
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

static void check_string(const AgentJson &value, const AgentJson &schema)
{
    if (!value.is_string()) throw std::runtime_error("Expected string");
    const std::string &text = value.get_ref<const std::string &>();
    size_t points = code_points(text);
    double max_length = schema.contains("maxLength") ? schema["maxLength"].get<double>() : 4194304.0;
    bool ok = text.find('\0') == std::string::npos && (double)points <= max_length &&
              (!schema.contains("minLength") || (double)points >= schema["minLength"].get<double>());
    if (!ok) throw std::runtime_error("String length or content is invalid");
}

static void check_integer(const AgentJson &value, const AgentJson &schema)
{
    if (!value.is_number_integer()) throw std::runtime_error("Integer is outside the allowed range");
    double number = value.get<double>();
    double minimum = schema.contains("minimum") ? schema["minimum"].get<double>() : 0.0;
    double maximum = schema.contains("maximum") ? schema["maximum"].get<double>() : 2147483647.0;
    if (number < minimum || number > maximum) throw std::runtime_error("Integer is outside the allowed range");
}

void agent_schema_validate(const AgentJson &value, const AgentJson &schema)
{
    const std::string type = schema.at("type").get<std::string>();
    if (type == "object") {
        if (!value.is_object()) throw std::runtime_error("Expected an object");
        if (schema.contains("required"))
            for (const auto &name : schema["required"])
                if (!value.contains(name.get<std::string>()))
                    throw std::runtime_error("Missing required argument: " + name.get<std::string>());
        static const AgentJson no_properties = AgentJson::object();
        const AgentJson &properties = schema.contains("properties") ? schema["properties"] : no_properties;
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (!properties.contains(member.key())) throw std::runtime_error("Unknown argument: " + member.key());
            agent_schema_validate(member.value(), properties[member.key()]);
        }
    } else if (type == "string") {
        check_string(value, schema);
    } else if (type == "integer") {
        check_integer(value, schema);
    } else if (type == "boolean") {
        if (!value.is_boolean()) throw std::runtime_error("Expected boolean");
    } else if (type == "array") {
        double max_items = schema.contains("maxItems") ? schema["maxItems"].get<double>() : 100.0;
        if (!value.is_array() || (double)value.size() > max_items) throw std::runtime_error("Invalid array length");
        for (const auto &element : value) agent_schema_validate(element, schema.at("items"));
    } else {
        throw std::runtime_error("Unsupported catalog schema");
    }
    if (schema.contains("enum")) {
        bool allowed = false;
        for (const auto &choice : schema["enum"])
            if (choice == value) allowed = true;
        if (!allowed) throw std::runtime_error("Value is not an allowed choice");
    }
}

void agent_check_id_arguments(const AgentJson &arguments)
{
    static const char *const k_id_members[] = {"peerId", "transferId", "operationId", "draftId", "preparedId"};
    if (!arguments.is_object()) return;
    for (const char *name : k_id_members) {
        auto found = arguments.find(name);
        if (found == arguments.end()) continue;
        if (!found->is_string()) throw std::runtime_error("Invalid UUID");
        agent_parse_uuid(found->get<std::string>());
    }
}
