// The companion's copy of the tool catalogue against the program's own: the same tools in the
// same order, each with the same description, input schema and hints, so what an assistant is
// shown is what the program checks.
#include "agent/agent_catalogue.h"
#include "tools/mcp-companion/tool_catalog.h"

#include <gtest/gtest.h>

TEST(CompanionCatalog, EqualsTheProgramsCatalogue)
{
    nlohmann::json program = agent_catalogue_tools();
    const nlohmann::json& companion = companion_tool_catalog();
    ASSERT_EQ(program.size(), 34u);
    ASSERT_EQ(companion.size(), program.size());
    for (size_t i = 0; i < program.size(); i++) {
        const nlohmann::json& p = program[i];
        const nlohmann::json& c = companion[i];
        SCOPED_TRACE(p["name"].get<std::string>());
        EXPECT_EQ(c["name"], p["name"]);
        EXPECT_EQ(c["description"], p["description"]);
        EXPECT_EQ(c["inputSchema"], p["inputSchema"]) << "companion " << c["inputSchema"].dump() << "\nprogram   "
                                                      << p["inputSchema"].dump();
        EXPECT_EQ(c["annotations"], p["annotations"]);
        EXPECT_EQ(c.size(), 4u);
    }
    EXPECT_TRUE(companion_tool_known("quorvesti_file_open"));
    EXPECT_FALSE(companion_tool_known("quorvesti_"));
}
