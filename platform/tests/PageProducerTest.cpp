#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/PageProducer.h"
#include "testsupport/TestSupport.h"

using namespace plat;

namespace {

// Replaces every custom tag by "[Name|param;param;...]" and predefined ones by nothing.
std::string Render(std::string_view text) {
  return ReplaceTags(text, [](TTag tag, const std::string& name, TTagParams& params,
                              std::string& out) {
    if (tag != TTag::tgCustom) return;
    out = "[" + name + "|";
    for (const auto& p : params.Strings()) out += p + ";";
    out += "]";
  });
}

}  // namespace

TEST(PageProducer, ScannerTable) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain <b>html</b>", "plain <b>html</b>"},
      {"a<#Tag>b", "a[Tag|]b"},
      {"<#SystemInfo DataType=ItemName>", "[SystemInfo|DataType=ItemName;]"},
      // Parameters separated by any blanks; quoted values keep blanks and '>' and lose the quotes.
      {"<#BatteryInfo ContentType=FirstTableRowData\tDataType=LinkedItemName "
       "ColumnHeaderString=\"IDS_9014\">",
       "[BatteryInfo|ContentType=FirstTableRowData;DataType=LinkedItemName;"
       "ColumnHeaderString=IDS_9014;]"},
      {"<#T a=\"x > y\" b=\"\">", "[T|a=x > y;b=;]"},
      {"<#T\r\n  a=1\r\n>", "[T|a=1;]"},
      {"<#T bare a=1>", "[T|bare;a=1;]"},
      // Predefined names (any case) are replaced by nothing.
      {"x<#Link href=a>y<#TABLE>z<#image>w", "xyzw"},
      {"<#LinkX>", "[LinkX|]"},
      // Not tags: no name, or not closed; the text stays as it is.
      {"<#>", "<#>"},
      {"<# Tag>", "<# Tag>"},
      {"a <#Tag b=1", "a <#Tag b=1"},
      {"<#Tag a=\"open>", "<#Tag a=\"open>"},
      {"<#A x=\"1\"><#B", "[A|x=1;]<#B"},
      // A tag inside an unterminated one is still found; replacements are not scanned again.
      {"<#A <#B>", "[A|<#B;]"},
      {"<#A x=\"<#B>\">", "[A|x=<#B>;]"},
      {"<<#A>>", "<[A|]>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.expected) << c.text;
}

TEST(PageProducer, HandlerMayChangeParametersAndUnknownTagsWithoutHandlerGiveNothing) {
  TPageProducer producer;
  producer.HTMLDoc() = {"<H1><#StringInfo DataType=ItemName batteryid=3></H1>", "<#Other>"};
  EXPECT_EQ(producer.Content(), "<H1></H1>\r\n\r\n");

  producer.OnHTMLTag = [](TTag, const std::string& name, TTagParams& params, std::string& out) {
    if (name != "StringInfo") return;
    params.SetValue("BatteryID", "7");   // replaces batteryid (names ignore case)
    params.SetValue("StringID", "2");    // appended
    out = params.Value("BATTERYID") + "/" + params.Value("StringID") + "/" +
          std::to_string(params.Count()) + "/" + params.Value("missing");
  };
  EXPECT_EQ(producer.Content(), "<H1>7/2/3/</H1>\r\n\r\n");
}

TEST(PageProducer, TemplateFileIsReadAtEveryContent) {
  qmtest::TempDir dir;
  auto file = dir / "SystemStatusPage.HTM";
  TPageProducer producer;
  producer.HTMLDoc() = {"built in"};
  producer.SetHTMLFile(file.string());
  producer.OnHTMLTag = [](TTag, const std::string& name, TTagParams&, std::string& out) {
    out = "<" + name + ">";
  };
  EXPECT_EQ(producer.Content(), "");  // a missing file gives an empty page

  qmtest::WriteFile(file, "\xEF\xBB\xBFx<#Name>y");
  EXPECT_EQ(producer.Content(), "x<Name>y");
  // An older template in the ANSI code page becomes UTF-8.
  qmtest::WriteFile(file, "Temp\xE9rature <#T>");
  EXPECT_EQ(producer.Content(), "Temp\xC3\xA9rature <T>");
}

// Random and mutated templates: never a crash, text outside tags kept, every scan terminates.
TEST(PageProducer, FuzzedTemplates) {
  std::mt19937 rng(20240605);
  const std::string alphabet = "<#>\"= \tabAB\r\n";
  const std::vector<std::string> seeds = {
      "<#SystemInfo ContentType=FirstTableRowData DataType=IsVoltAlarmed>",
      "<#A x=\"1 2\"><#Link>text<#B>", "<TABLE><#GeneralInfo DataType=TimeHHMM>&nbsp;"};
  for (int i = 0; i < 3000; ++i) {
    std::string text = seeds[static_cast<size_t>(i) % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t pos = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (pos < text.size()) text.erase(pos, 1); break;
        default: if (pos < text.size()) text[pos] = static_cast<char>(rng() % 256); break;
      }
    }
    std::string out = ReplaceTags(text, nullptr);
    // With no handler every tag becomes nothing, so the output is never longer.
    ASSERT_LE(out.size(), text.size()) << text;
    if (text.find("<#") == std::string::npos) {
      ASSERT_EQ(out, text);
    }
  }
}
