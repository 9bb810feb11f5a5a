// The document that xml_bench parses and writes, also used by the test that pins the writer's
// output bytes, so that the benchmark and the test see the very same input.
#pragma once

#include <string>

namespace xmlbench {

// A settings-like document of about 20 MB: batteries, strings and cells with attributes, texts
// with references and some non-ASCII, comments and CDATA.
inline const std::string& Document() {
  static const std::string xml = [] {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<system>\r\n";
    for (int b = 1; out.size() < 20'000'000; ++b) {
      out += "  <battery number=\"" + std::to_string(b) + "\" name=\"Batterie \xC3\xA9tage " +
             std::to_string(b % 7) + "\">\r\n";
      out += "    <!-- battery " + std::to_string(b) + " -->\r\n";
      for (int s = 1; s <= 4; ++s) {
        out += "    <string number=\"" + std::to_string(s) + "\" rechargeLimit=\"13\">\r\n";
        out += "      <stringVoltage lowLimit=\"52.800\" highLimit=\"57.600\" />\r\n";
        out += "      <rippleVoltage highLimit=\"0.5\" />\r\n";
        out += "      <thermal enabled=\"false\"><limits voltage=\"2.300\" temperature=\"45.000\" /></thermal>\r\n";
        for (int c = 1; c <= 24; ++c) {
          out += "      <cell id=\"" + std::to_string(c) + "\" voltage=\"2." + std::to_string(100 + (b * c) % 300) +
                 "\" ohm=\"0." + std::to_string(200 + (s * c) % 700) + "\">ok &amp; \xE2\x9C\x93 " +
                 std::to_string(c) + "</cell>\r\n";
        }
        out += "      <note><![CDATA[raw <text> & more]]></note>\r\n";
        out += "    </string>\r\n";
      }
      out += "  </battery>\r\n";
    }
    return out + "</system>";
  }();
  return xml;
}

}  // namespace xmlbench
