// The writer's bytes for the benchmark document, pinned by SHA-256 digests taken before the parser
// and writer were tuned for speed: any change in what is read or written shows up here.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>

#include "bench/xml/XmlBenchDocument.h"
#include "lib/XmlDom/XmlDom.h"

using namespace xmldom;

namespace {

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string Saved(const IXMLDocumentPtr& doc, TOutputFormat format) {
  std::ostringstream out;
  doc->SaveToStream(out, format);
  return std::move(out).str();
}

}  // namespace

TEST(WriterDigest, BenchmarkDocumentIsWrittenByteForByteAsBefore) {
  const std::string& xml = xmlbench::Document();

  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  ASSERT_TRUE(doc->LoadXML_UTF8(xml)) << doc->ParseError()->Reason();
  std::string indented = Saved(doc, ofIndent);  // what xml_bench writes
  EXPECT_EQ(indented.size(), 20275483u);
  EXPECT_EQ(Sha256Hex(indented), "2e0880f1311f70b477f3cd0dc4cc2ccd2c66a1d2b98cbd67de02f4b653352b56");
  std::string flat = doc->GetXML_UTF8();
  EXPECT_EQ(flat.size(), 17617005u);
  EXPECT_EQ(Sha256Hex(flat), "08dd9db138694b566b6e1d84ce4252c51d4851aca3774d05225e8ae09fe36f06");

  // The same tree written as UTF-16 under a UTF-16 declaration.
  doc->ReplaceChild(doc->CreateProcessingInstruction("xml", "version=\"1.0\" encoding=\"utf-16\""),
                    doc->FirstChild());
  std::string utf16 = Saved(doc, ofIndent);
  EXPECT_EQ(utf16.size(), 39602534u);
  EXPECT_EQ(Sha256Hex(utf16), "4efdeb8b87f1fe0756510114717d297a447c0d608b19db0afe0bf244e47c42ac");

  // Every white-space text kept, read from the bytes without a forced encoding.
  IXMLDocumentPtr all = CreateEmptyXmlDocument();
  all->SetWhiteSpaceHandling(wsPreserveAll);
  std::istringstream in(xml);
  ASSERT_TRUE(all->LoadFromStream(in)) << all->ParseError()->Reason();
  std::string kept = Saved(all, ofFlat);
  EXPECT_EQ(kept.size(), 20634211u);
  EXPECT_EQ(Sha256Hex(kept), "d63fc400590150b5810616b5163c9ad0f551ac9f009bb687316faacf9069fd51");
}
