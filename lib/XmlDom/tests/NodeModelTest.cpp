// The node model: tree operations, attributes, text, cloning, errors, the string table, and the
// lifetime of nodes, lists and the shared nil element.

#include <gtest/gtest.h>

#include <functional>

#include "lib/XmlDom/XmlDom.h"
#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"
#include "lib/XmlDom/tests/XmlTestHelpers.h"

using namespace xmldom;
using xmltest::Dump;

namespace {

// Runs `action` and returns the EXMLException it raised (codes -1 when none was raised).
template <class F>
EXMLException Raised(F action) {
  // The exception is caught by reference and handed back as a copy, so the caller can compare
  // codes and message after the action has ended. An exception of another type is not caught here
  // and fails the calling test.
  try {
    action();
  } catch (const EXMLException& e) {
    return e;
  }
  // Expected codes in these tests are 0 or more, so -1 matches none of them and a case that raises
  // nothing fails at its comparisons.
  return EXMLException(-1, -1, "nothing raised");
}

// Builds a document without a declaration, so the root is its only child, and gives the root three
// batteries numbered 1 to 3 in that order. AddChild returns the new element, which is why the
// attribute lands on the battery and not on the root.
IXMLDocumentPtr SystemWithBatteries() {
  IXMLDocumentPtr doc = CreateXmlDocument("system", false);
  for (const char* n : {"1", "2", "3"}) doc->DocumentElement()->AddChild("battery")->SetAttribute("number", n);
  return doc;
}

}  // namespace

// Follows one tree through a chain of moves; each step starts from the order the step before it
// left, so the steps cannot be reordered or dropped singly.
TEST(NodeModel, AppendInsertReplaceRemoveKeepTheTreeConsistent) {
  IXMLDocumentPtr doc = SystemWithBatteries();
  IXMLElementPtr root = doc->DocumentElement();
  IXMLNodeListPtr batteries = root->ChildNodes();
  // The three nodes are taken by position before anything moves, because positions shift
  // afterwards. Holding them also keeps a removed node alive, so that its cleared parent link can
  // be checked.
  IXMLNodePtr b1 = batteries->Item(0), b2 = batteries->Item(1), b3 = batteries->Item(2);

  // Appending a node that has a parent moves it.
  IXMLElementPtr other = root->AddChild("other");
  // The root's children go from b1, b2, b3, other to b2, b3, other, with b1 now below other.
  other->AppendChild(b1);
  EXPECT_EQ(root->ChildNodes()->IndexOf(b1), -1);
  EXPECT_EQ(b1->ParentNode(), other);
  EXPECT_EQ(Dump(root), "E:system(E:battery{number=2} E:battery{number=3} E:other(E:battery{number=1}))");

  // The move works the other way too: b1 leaves other, which becomes empty, and the root's order
  // is b1, b2, b3, other again.
  root->InsertBefore(b1, b2);
  EXPECT_EQ(b1->ParentNode(), root);
  EXPECT_FALSE(other->HasChildNodes());
  root->InsertBefore(b3, b3);  // at its own place: nothing changes
  EXPECT_EQ(b2->NextSibling(), b3);
  EXPECT_EQ(b2->PreviousSibling(), b1);
  EXPECT_EQ(b1->PreviousSibling(), nullptr);

  // The new child comes first and the replaced one is returned. As other is already the root's
  // last child, it must leave that place as well: b1, b2, b3, other becomes b1, other, b3, not a
  // list with other in it twice.
  EXPECT_EQ(root->ReplaceChild(other, b2), b2);
  EXPECT_EQ(b2->ParentNode(), nullptr);
  EXPECT_EQ(Dump(root), "E:system(E:battery{number=1} E:other E:battery{number=3})");

  // InsertChild takes the name of an element to create and the node it goes in front of, giving
  // first, b1, other, b3.
  root->InsertChild("first", b1);
  EXPECT_EQ(root->FirstChild()->NodeName(), "first");
  // Every child of the name goes, not just the first one: b1 and b3 have other between them, so
  // the removal has to go on past a child that stays.
  root->RemoveChildren("battery");
  EXPECT_EQ(Dump(root), "E:system(E:first E:other)");
  EXPECT_EQ(b3->ParentNode(), nullptr);
}

// A child list held across changes of the children shows the children as they are, whether the
// element was parsed (its only child held without a list, a text held as characters, a list in
// the tree's memory) or is its copy: removing the only child leaves the same list, empty, and
// what is appended or set afterwards shows in it.
TEST(NodeModel, AHeldChildListShowsTheChildrenAcrossChanges) {
  struct Case {
    const char* element;
    std::function<void(const IXMLNodePtr&)> change;
    // Each name is followed by a comma, so two children read "b,a," and an empty string stands for
    // no children.
    std::string children;  // what the element and the held list hold afterwards
  };
  auto names = [](const IXMLNodeListPtr& list) {
    std::string out;
    for (int i = 0; i < list->Length(); ++i) out += list->Item(i)->NodeName() + ",";
    return out;
  };
  // Takes the first child out and puts it back at the end. An only child thus passes through an
  // empty list, while a and b turn into b and a. The local pointer keeps the node alive between
  // the two calls.
  auto removeAndAppendFirst = [](const IXMLNodePtr& e) {
    IXMLNodePtr first = e->FirstChild();
    e->RemoveChild(first);
    EXPECT_EQ(first->ParentNode(), nullptr);
    e->AppendChild(first);
  };
  // The rows differ in the children at the start (one element, one text, several nodes) and in how
  // the list is emptied or refilled. SetText replaces whatever was there, so a and b give way to a
  // single text node.
  const Case cases[] = {
      {"<e><a/></e>", removeAndAppendFirst, "a,"},
      {"<e>t</e>", removeAndAppendFirst, "#text,"},
      {"<e><a/><b/></e>", removeAndAppendFirst, "b,a,"},
      {"<e>t<b/><!--c--></e>", removeAndAppendFirst, "b,#comment,#text,"},
      {"<e><a/></e>", [](const IXMLNodePtr& e) { e->RemoveChild(e->FirstChild()); }, ""},
      {"<e><a/></e>", [](const IXMLNodePtr& e) { e->RemoveChild(e->FirstChild()); e->AddChild("n"); }, "n,"},
      {"<e><a/><b/></e>", [](const IXMLNodePtr& e) { e->SetText("x"); }, "#text,"},
      {"<e><a/><b/></e>", [](const IXMLNodePtr& e) { e->RemoveChildren("a"); e->RemoveChildren("b"); e->AddText("x"); }, "#text,"},
  };
  for (const Case& c : cases) {
    IXMLDocumentPtr doc = CreateEmptyXmlDocument();
    // The outer r gives the tested element a parent, which can also take the copy below.
    ASSERT_TRUE(doc->LoadXML_UTF8(std::string("<r>") + c.element + "</r>"));
    IXMLNodePtr parsed = doc->DocumentElement()->FirstChild();
    // The copy is made before either element changes, so both start with the same children. The
    // parsed one is changed first, and a child list shared between them would show up when the
    // copy's turn comes.
    IXMLNodePtr copy = parsed->CloneNode(true);
    doc->DocumentElement()->AppendChild(copy);
    for (const IXMLNodePtr& e : {parsed, copy}) {
      SCOPED_TRACE(std::string(c.element) + (e == parsed ? ", parsed" : ", copy"));
      // The list has to be fetched before the change; one fetched afterwards would not show
      // whether a held list keeps up.
      IXMLNodeListPtr held = e->ChildNodes();
      c.change(e);
      EXPECT_EQ(names(e->ChildNodes()), c.children);
      EXPECT_EQ(names(held), c.children);
      // Compares the list objects themselves, not their contents: the element must go on handing
      // out the list it gave before.
      EXPECT_EQ(e->ChildNodes(), held);
      EXPECT_EQ(e->HasChildNodes(), !c.children.empty());
    }
  }
}

TEST(NodeModel, Attributes) {
  IXMLDocumentPtr doc = CreateXmlDocument("a", false);
  IXMLElementPtr a = doc->DocumentElement();
  // Looking at a missing attribute creates nothing.
  EXPECT_EQ(a->GetAttributeNode("x"), nullptr);
  // NodeOf reaches the implementation node behind the interface. Its attribute list is still null
  // after the failed lookup, so a mere question does not allocate one.
  EXPECT_EQ(NodeOf(a.get())->AttrList(), nullptr);
  EXPECT_EQ(a->GetAttribute("x"), "");
  EXPECT_EQ(a->GetAttributeDef("x", "none"), "none");
  EXPECT_FALSE(a->HasAttribute("x"));

  // SetAttribute returns the element, which allows the chain; the attributes keep the order in
  // which they were first set.
  a->SetAttribute("x", "1")->SetAttribute("y", "2")->SetAttribute("z", "3");
  a->SetAttribute("y", "two");  // replaced in its place
  a->Attributes()->SetValue("w", "4");  // a new name is appended
  a->Attributes()->SetValue("x", "one");
  EXPECT_EQ(Dump(a), "E:a{x=one,y=two,z=3,w=4}");
  EXPECT_EQ(a->GetAttributeDef("y", "none"), "two");
  EXPECT_EQ(a->Attributes()->GetValue("q"), "");
  EXPECT_EQ(a->Attributes()->GetNamedItem("z")->Value(), "3");

  IXMLAttrPtr z = a->GetAttributeNode("z");
  // The removed attribute is returned. The second call gets null, because z is no longer among the
  // element's attributes, and raises nothing.
  EXPECT_EQ(a->RemoveAttributeNode(z), z);
  EXPECT_EQ(a->RemoveAttributeNode(z), nullptr);
  a->RemoveAttribute("x");
  // Of x, y, z and w, the three removals by node, by name and through the list leave y alone.
  EXPECT_EQ(a->Attributes()->RemoveNamedItem("w")->Name(), "w");
  EXPECT_EQ(Dump(a), "E:a{y=two}");

  // SetNamedItem replaces in place and returns the replaced attribute.
  IXMLAttrPtr y2 = doc->CreateAttribute("y");
  // The new attribute belongs to no element yet, so the value set here shows in the element only
  // after SetNamedItem.
  y2->SetValue("new");
  IXMLAttrPtr old = a->Attributes()->SetNamedItem(y2);
  EXPECT_EQ(old->Value(), "two");
  // Null means that no attribute of that name was there to replace. The new one goes to the end
  // with an empty value, hence "v=" in the dump.
  EXPECT_EQ(a->Attributes()->SetNamedItem(doc->CreateAttribute("v")), nullptr);
  EXPECT_EQ(Dump(a), "E:a{y=new,v=}");

  std::string seen;
  // The enumerator starts in front of the first attribute, so MoveNext has to be called before
  // Current is read.
  TXMLAttrListEnumerator e = a->Attributes()->GetEnumerator();
  while (e.MoveNext()) seen += e.Current()->Name();
  EXPECT_EQ(seen, "yv");
  EXPECT_TRUE(y2->Specified());
  EXPECT_EQ(y2->Text(), "new");
}

TEST(NodeModel, TextOfNodes) {
  IXMLDocumentPtr doc = CreateXmlDocument("a", false);
  IXMLElementPtr a = doc->DocumentElement();
  a->AddChild("x")->SetText("a");
  a->AddChild("y")->SetText("b");
  // The text of an element joins the texts below it in document order, here "a" from x and "b"
  // from y, with nothing put between them.
  EXPECT_EQ(a->Text(), "ab");
  // An empty string removes the children and leaves no empty text node behind.
  a->SetText("");
  EXPECT_FALSE(a->HasChildNodes());

  IXMLTextPtr first = a->AddText("one ");
  // The last child is already a text, so the new characters are added to it and the same node
  // comes back, 4 and 3 characters making 7.
  IXMLTextPtr second = a->AddText("two");
  EXPECT_EQ(first, second);
  EXPECT_EQ(Dump(a), "E:a(T\"one two\")");
  EXPECT_EQ(first->Length(), 7);

  a->SetText("\xE2\x82\xAC\xF0\x9F\x94\x8B");  // € and a character beyond 16 bits
  // The euro sign takes one unit and the second character a surrogate pair, which makes 3,
  // although the UTF-8 text is 7 bytes long.
  EXPECT_EQ(std::dynamic_pointer_cast<IXMLText>(a->FirstChild())->Length(), 3);  // UTF-16 units
  EXPECT_EQ(a->Text(), "\xE2\x82\xAC\xF0\x9F\x94\x8B");

  try {
    (void)doc->Text();
    // FAIL records the failure and returns from the test; it throws nothing, so the handler below
    // cannot hide it.
    FAIL();
  } catch (const EXMLException& e) {
    EXPECT_STREQ(e.what(), "Don't use IXMLDocument.Text property. Use IXMLDocument.XML instead.");
  }
}

// Under wsAutoTag the text decides the mark. White space at either end, two blanks in a row or two
// line ends in a row set it; single blanks, an empty text and one CR LF pair do not, so that pair
// counts as one line end.
TEST(NodeModel, AutoTagMarksTextWithSignificantWhiteSpace) {
  struct Case {
    const char* text;
    bool preserve;
  } cases[] = {
      {"plain", false}, {" lead", true}, {"trail\t", true}, {"two  blanks", true},
      {"one\r\nline end", false}, {"two\n\nline ends", true}, {"", false},
  };
  for (const Case& c : cases) {
    // Each text gets a new document, so a mark set by an earlier row cannot carry over.
    IXMLDocumentPtr doc = CreateXmlDocument("a", false);
    doc->SetWhiteSpaceHandling(wsAutoTag);
    doc->DocumentElement()->SetText(c.text);
    EXPECT_EQ(doc->DocumentElement()->PreserveWhiteSpace(), c.preserve) << c.text;
  }
}

TEST(NodeModel, CloneShallowAndDeep) {
  // The source mixes attributes, nested text, a comment, CDATA and a processing instruction, so
  // the deep copy is compared over several kinds of node.
  IXMLDocumentPtr doc = xmltest::Parse("<a x='1'><b y='2'>t<!--c--></b><![CDATA[d]]><?p q?></a>");
  IXMLNodePtr a = doc->DocumentElement();
  // A shallow copy takes the attributes along but none of the children.
  EXPECT_EQ(Dump(a->CloneNode(false)), "E:a{x=1}");
  IXMLNodePtr deep = a->CloneNode(true);
  EXPECT_EQ(Dump(deep), Dump(a));
  EXPECT_EQ(deep->ParentNode(), nullptr);
  EXPECT_EQ(deep->OwnerDocument(), doc);
  // The change goes two levels into the copy; an attribute shared with the original would show in
  // the next check.
  deep->FirstChild()->SetAttribute("y", "changed");
  EXPECT_EQ(a->FirstChild()->GetAttribute("y"), "2");

  // A copied document owns copies of the children.
  IXMLNodePtr copy = doc->CloneNode(true);
  // CloneNode returns the general node type, so the cast also proves that the copy of a document
  // is a document.
  auto copyDoc = std::dynamic_pointer_cast<IXMLDocument>(copy);
  ASSERT_TRUE(copyDoc);
  EXPECT_EQ(Dump(copyDoc), Dump(doc));
  // The copied children must name the copy as their document. If they still named the source,
  // appending other nodes of the copy to them would count as mixing documents.
  EXPECT_EQ(copyDoc->DocumentElement()->OwnerDocument(), copyDoc);
  EXPECT_EQ(Dump(doc->CloneNode(false)), "DOC");
}

TEST(NodeModel, ErrorsCarryTheirCodes) {
  IXMLDocumentPtr doc = SystemWithBatteries();
  IXMLDocumentPtr other = CreateXmlDocument("x", false);
  IXMLElementPtr root = doc->DocumentElement();
  IXMLElementPtr stranger = other->DocumentElement();
  // Made by the same document but never inserted, so the cases using it as a child get past the
  // document check and fail with DOM code 8, not with 4 and 90.
  IXMLElementPtr free = doc->CreateElement("free");
  struct Case {
    const char* name;
    std::function<void()> action;
    int dom, xml;
    // A null message means that only the two codes are compared.
    const char* message;
  } cases[] = {
      {"append from another document", [&] { root->AppendChild(stranger); }, 4, 90,
       "NewChild was created from a different document than the one that created this node."},
      {"insert from another document", [&] { root->InsertBefore(stranger, root->FirstChild()); }, 4, 90, nullptr},
      {"attribute as child of an element", [&] { root->AppendChild(doc->CreateAttribute("n")); }, 3, 89,
       "This operation can not be performed with a Node of type ATTRIBUTE."},
      {"value of an element", [&] { root->SetNodeValue("v"); }, 7, 89,
       "This operation can not be performed with a Node of type ELEMENT."},
      {"value of a processing instruction", [&] { doc->CreateProcessingInstruction("p", "d")->SetNodeValue("v"); },
       7, 89, "This operation can not be performed with a Node of type PROCESSING_INSTRUCTION."},
      {"value of a document", [&] { doc->SetNodeValue("v"); }, 7, 89, nullptr},
      {"value of a fragment", [&] { doc->CreateDocumentFragment()->SetNodeValue("v"); }, 7, 89,
       "This operation can not be performed with a Node of type DOCUMENT_FRAGMENT."},
      {"remove a stranger", [&] { root->RemoveChild(free); }, 8, 0, "Child not found."},
      {"replace a stranger", [&] { root->ReplaceChild(doc->CreateElement("n"), free); }, 8, 0, "Child not found."},
      {"insert before a stranger", [&] { root->InsertBefore(doc->CreateElement("n"), free); }, 8, 0,
       "RefChild is not a child of this node."},
      {"CDATA holding its end", [&] { doc->CreateCDATASection("a]]>b"); }, 5, 50,
       "The literal string \"]]>\" is not allowed in element content."},
      {"write an attribute without a name", [&] { free->SetAttribute("", "v"); (void)free->GetXML(); }, 12, 59,
       "Declaration has an invalid name."},
      {"a node into its own subtree", [&] { root->FirstChild()->AppendChild(root); }, 3, 0, nullptr},
      {"a document as a child", [&] { root->AppendChild(other); }, 4, 90, nullptr},
      {"text of a document", [&] { (void)doc->Text(); }, 0, 0, nullptr},
  };
  // The rows share one tree and run in order, so a refused operation that had already changed
  // something would show in the dump at the end.
  for (const Case& c : cases) {
    EXMLException e = Raised(c.action);
    EXPECT_EQ(e.DOMCode(), c.dom) << c.name;
    EXPECT_EQ(e.XMLCode(), c.xml) << c.name;
    if (c.message) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  // Failed operations leave the tree as it was.
  EXPECT_EQ(Dump(root), "E:system(E:battery{number=1} E:battery{number=2} E:battery{number=3})");
}

TEST(NodeModel, CDATAValueWithItsEndIsRefusedAndKept) {
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  IXMLCDATASectionPtr cdata = doc->CreateCDATASection("old");
  // The value is refused before it is stored, so the section still holds "old" afterwards.
  EXMLException e = Raised([&] { cdata->SetData("x]]>y"); });
  EXPECT_EQ(e.XMLCode(), 50);
  EXPECT_EQ(cdata->Data(), "old");
}

TEST(NodeModel, UnsupportedOperationsSayWhat) {
  IXMLDocumentPtr doc = CreateXmlDocument("a", false);
  IXMLTextPtr text = doc->CreateTextNode("t");
  IXMLElementPtr a = doc->DocumentElement();
  struct Case {
    std::function<void()> action;
    const char* message;
  } cases[] = {
      {[&] { a->SetAttributeNode(doc->CreateAttribute("x")); }, "NYI - SetAttributeNode"},
      {[&] { a->Normalize(); }, "NYI - Normalize"},
      {[&] { text->SubstringData(0, 1); }, "NYI - SubstringData"},
      {[&] { text->AppendData("x"); }, "NYI - AppendData"},
      {[&] { text->InsertData(0, "x"); }, "NYI - InsertData"},
      {[&] { text->DeleteData(0, 1); }, "NYI - DeleteData"},
      {[&] { text->ReplaceData(0, 1, "x"); }, "NYI - ReplaceData"},
      {[&] { text->SplitText(0); }, "NYI - SplitText"},
      {[&] { doc->CreateEntityReference("e"); }, "NYI - CreateEntityReference"},
  };
  for (const Case& c : cases) {
    // The handler takes any standard exception, because only the message is pinned here and not
    // the type or the codes.
    try {
      c.action();
      // Unlike FAIL, ADD_FAILURE does not leave the test, so the remaining rows still run.
      ADD_FAILURE() << c.message << " did not fail";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The refused calls left no trace: the element has gained neither attribute nor child, and the
  // text keeps its value.
  EXPECT_EQ(Dump(a), "E:a");
  EXPECT_EQ(text->Data(), "t");
}

TEST(NodeModel, ListsAndEnumerators) {
  IXMLDocumentPtr doc = SystemWithBatteries();
  IXMLNodeListPtr list = doc->DocumentElement()->ChildNodes();
  // With three members the valid positions are 0 to 2; both the first position past the end and a
  // negative one raise, whereas Delete below ignores a position past the end.
  EXPECT_THROW(list->Item(3), std::out_of_range);
  EXPECT_THROW(list->Item(-1), std::out_of_range);
  list->Delete(7);  // past the end: ignored
  EXPECT_EQ(list->Length(), 3);

  std::string numbers;
  // The range loop and the enumerator have to visit the same members in the same order.
  for (const IXMLNodePtr& node : *list) numbers += node->GetAttribute("number");
  EXPECT_EQ(numbers, "123");
  TXMLNodeListEnumerator e = list->GetEnumerator();
  numbers.clear();
  while (e.MoveNext()) numbers += e.Current()->GetAttribute("number");
  EXPECT_EQ(numbers, "123");

  // NextNode reads from a position kept in the list itself, and Reset puts it back to the start.
  // After the third member NextNode returns null.
  list->Reset();
  EXPECT_EQ(list->NextNode()->GetAttribute("number"), "1");
  EXPECT_EQ(list->NextNode()->GetAttribute("number"), "2");
  EXPECT_EQ(list->NextNode()->GetAttribute("number"), "3");
  EXPECT_EQ(list->NextNode(), nullptr);
  EXPECT_EQ(list->FindNode("battery"), list->Item(0));
  EXPECT_EQ(list->FindNode("string"), nullptr);

  // A member taken out through its parent's list loses its parent link.
  IXMLNodePtr second = list->Item(1);
  // Remove returns the position the node had, here 1 as the second of three.
  EXPECT_EQ(list->Remove(second), 1);
  EXPECT_EQ(second->ParentNode(), nullptr);
  IXMLNodePtr first = list->Item(0);
  list->Clear();
  EXPECT_EQ(first->ParentNode(), nullptr);
  // A plain list holds nodes without changing their parents.
  IXMLDocumentPtr doc2 = SystemWithBatteries();
  IXMLNodeListPtr found = doc2->DocumentElement()->SelectNodes("battery");
  // The result of SelectNodes is a list apart from the tree: emptying it leaves the batteries
  // where they are, while Clear on a child list, as above, detaches them.
  found->Clear();
  EXPECT_EQ(doc2->DocumentElement()->ChildNodes()->Item(0)->ParentNode(), doc2->DocumentElement());
}

TEST(NodeModel, NodesOutliveTheirDocumentAndParent) {
  IXMLElementPtr battery;
  IXMLNodeListPtr children;
  IXMLAttrListPtr attributes;
  {
    // The document pointer lives only in this block. At its end just the battery, the root's child
    // list and the battery's attribute list are still held from outside.
    IXMLDocumentPtr doc = SystemWithBatteries();
    battery = std::dynamic_pointer_cast<IXMLElement>(doc->DocumentElement()->FirstChild());
    battery->AddChild("string")->SetAttribute("number", "7");
    children = doc->DocumentElement()->ChildNodes();
    attributes = battery->Attributes();
  }
  // The string table lives on with the node, the document and parent links are gone.
  EXPECT_EQ(battery->NodeName(), "battery");
  EXPECT_EQ(battery->GetAttribute("number"), "1");
  EXPECT_EQ(battery->OwnerDocument(), nullptr);
  // The link to the parent does not keep the parent alive; it reads as null once the root is
  // freed, and without a parent there are no siblings to find.
  EXPECT_EQ(battery->ParentNode(), nullptr);
  EXPECT_EQ(battery->NextSibling(), nullptr);
  EXPECT_EQ(battery->GetXML(), "<battery number=\"1\"><string number=\"7\"/></battery>");
  // A path relative to the battery still works, since the battery owns what is below it.
  EXPECT_EQ(battery->SelectSingleNode("string/@number")->NodeValue(), "7");
  // An absolute path gives an empty list instead of raising, as the system element can no longer
  // be reached from here.
  EXPECT_EQ(battery->SelectNodes("/system")->Length(), 0);
  battery->SetAttribute("added", "later");  // still works: the table is there
  // The held attribute list is still the battery's own, so a value set through it can be read from
  // the element.
  attributes->SetValue("more", "x");
  EXPECT_EQ(battery->GetAttribute("more"), "x");
  // The list of the freed root still holds its members, which have no parent any more.
  ASSERT_EQ(children->Length(), 3);
  EXPECT_EQ(children->Item(2)->ParentNode(), nullptr);
  children->Delete(0);
  EXPECT_EQ(children->Length(), 2);

  // Parsed: the tree lives in memory of its own, which a node or a child list held from outside
  // keeps whole. The document is gone (its top-level nodes have no parent); within the tree, what
  // a held node reaches stays as it was read.
  IXMLNodePtr cell, root;
  IXMLNodeListPtr cells;
  {
    IXMLDocumentPtr doc = CreateEmptyXmlDocument();
    ASSERT_TRUE(doc->LoadXML_UTF8("<r><s><c>1</c><c>2</c><c>3</c></s><s><c>4</c><c><d>5</d><d/></c></s><s/></r>"));
    // Second c of the first s, with the text "2".
    cell = doc->DocumentElement()->FirstChild()->ChildNodes()->Item(1);
    // Children of the second s: the c holding "4" and the c with the two d elements.
    cells = doc->DocumentElement()->ChildNodes()->Item(1)->ChildNodes();
    root = doc->DocumentElement();
  }
  EXPECT_EQ(root->ParentNode(), nullptr);
  EXPECT_EQ(root->OwnerDocument(), nullptr);
  // Dropping the root leaves only a cell and a child list to keep the parsed tree alive. Unlike
  // the battery above, the cell still has its parent and siblings.
  root.reset();
  EXPECT_EQ(cell->Text(), "2");
  ASSERT_TRUE(cell->ParentNode());
  EXPECT_EQ(cell->ParentNode()->GetXML(), "<s><c>1</c><c>2</c><c>3</c></s>");
  EXPECT_EQ(cell->NextSibling()->Text(), "3");
  EXPECT_EQ(cell->OwnerDocument(), nullptr);
  ASSERT_EQ(cells->Length(), 2);
  // Climbs from a list member through s to r, though nothing outside holds either of them.
  EXPECT_EQ(cells->Item(0)->ParentNode()->ParentNode()->NodeName(), "r");
  EXPECT_EQ(cells->Item(1)->GetXML(), "<c><d>5</d><d/></c>");
  EXPECT_EQ(cells->Item(1)->LastChild()->ParentNode(), cells->Item(1));
}

TEST(NodeModel, TheNilElementIsSharedAndCannotChange) {
  IXMLDocumentPtr doc = SystemWithBatteries();
  IXMLElementPtr nil = doc->DocumentElement()->SelectSingleElementNil("string");
  ASSERT_TRUE(nil);
  EXPECT_EQ(nil->NodeName(), "nil");
  EXPECT_EQ(nil, doc->SelectSingleElementNil("nothing"));
  EXPECT_EQ(nil->GetAttribute("number"), "");
  // A search below the nil element finds the nil element again, so lookups can be chained without
  // a null check in between.
  EXPECT_EQ(nil->SelectSingleElementNil("x"), nil);
  EXPECT_EQ(doc->DocumentElement()->SelectSingleElementNil("battery")->GetAttribute("number"), "1");

  // The nil element has a document of its own, which must refuse changes as well, or the shared
  // element could be removed or replaced through it.
  IXMLDocumentPtr nilDoc = nil->OwnerDocument();
  std::function<void()> changes[] = {
      [&] { nil->SetAttribute("x", "1"); },
      [&] { nil->AddChild("x"); },
      [&] { nil->SetText("x"); },
      [&] { nil->AddText("x"); },
      [&] { nil->SetPreserveWhiteSpace(true); },
      [&] { nil->Attributes()->SetValue("x", "1"); },
      [&] { nil->SelectSingleElementCreate("x"); },
      [&] { nil->CloneNode(true); },
      [&] { nilDoc->RemoveChild(nil); },
      [&] { nilDoc->AppendChild(nilDoc->CreateElement("x")); },
      [&] { nilDoc->LoadXML_UTF8("<other/>"); },
      [&] { nilDoc->SetWhiteSpaceHandling(wsTrim); },
      [&] { doc->DocumentElement()->AppendChild(nil); },
  };
  // Any type of exception counts. That it came before a change was made is shown only by the dump
  // and the XML at the end.
  for (auto& change : changes) EXPECT_ANY_THROW(change());
  // Changes to copies of its lists do not reach it.
  nil->ChildNodes()->Add(doc->CreateElement("x"));
  // For the nil element and its document ChildNodes hands out a copy, so this empties only the
  // copy.
  nilDoc->ChildNodes()->Clear();
  EXPECT_EQ(Dump(nilDoc), "DOC(E:nil)");
  EXPECT_EQ(nil->GetXML(), "<nil/>");
}

TEST(StringTable, IdsAndGrowth) {
  TDictionary table;
  EXPECT_EQ(table.BucketCount(), 97u);
  bool isNew = false;
  // Ids count up from 0 in the order of adding; adding a known string returns its old id and
  // reports it as not new.
  EXPECT_EQ(table.Add(u"battery", isNew), 0u);
  EXPECT_TRUE(isNew);
  EXPECT_EQ(table.Add(u"battery", isNew), 0u);
  EXPECT_FALSE(isNew);
  for (int i = 1; i < 64; ++i) table.Add(u"s" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  // The loop added 63 different strings, each "s" and one further character, to "battery". That
  // makes 64, the last count that still fits the 97 buckets.
  EXPECT_EQ(table.Count(), 64u);
  EXPECT_EQ(table.BucketCount(), 97u);
  // The 65th string makes the table grow; its id is 64.
  table.Add(u"the 65th");
  EXPECT_EQ(table.BucketCount(), 193u);
  // Every string keeps its id through the rebuilds.
  for (int i = 0; i < 5000; ++i) table.Add(u"v" + ToU16(std::to_string(i)));
  // The table now holds 65 and 5000 strings, 5065 in all.
  EXPECT_EQ(table.BucketCount(), 12289u);
  uint32_t id = 0;
  // Find reports success as its result and writes the id to its argument. The id here is 65 + 4321
  // = 4386, so it was handed out long after the first rebuild.
  ASSERT_TRUE(table.Find(u"v4321", id));
  EXPECT_EQ(table.Get(id), u"v4321");
  EXPECT_EQ(table.Add(u"battery"), 0u);
  EXPECT_EQ(table.Get(64), u"the 65th");
  // Find does not add what it fails to find, unlike Add.
  EXPECT_FALSE(table.Find(u"absent", id));
  int object = 0;
  // The table keeps just the address given for an id. GetPObject reads a separate slot, which
  // stays null when only SetObject was called.
  table.SetObject(3, &object);
  EXPECT_EQ(table.GetObject(3), &object);
  EXPECT_EQ(table.GetPObject(3), nullptr);
  // Clear also gives up the grown buckets and goes back to the starting size.
  table.Clear();
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.BucketCount(), 97u);
}

TEST(ErrorTexts, TableAndFormatting) {
  ASSERT_EQ(ErrorInfos().size(), 132u);
  // Row i holds code i, so the codes run from 0 to 131 without a gap or a duplicate.
  for (size_t i = 0; i < ErrorInfos().size(); ++i) EXPECT_EQ(ErrorInfos()[i].Code, static_cast<int>(i));
  EXPECT_EQ(ErrorText(11), "The character \"<\" cannot be used in an attribute value.");
  // The plain text keeps its placeholder; arguments are filled in only when an exception is made
  // from it.
  EXPECT_EQ(ErrorText(131), "Unable to save character to %s encoding.");
  // The arguments replace the "%s" marks from left to right, the end tag's name first. The 3 is
  // the DOM code, and 67 both selects the text and becomes the XML code.
  EXMLException e = EXMLException::CreateParseError(3, {"b", "a"}, 67);
  EXPECT_STREQ(e.what(), "End tag b does not match the start tag a.");
  EXPECT_EQ(e.DOMCode(), 3);
  EXPECT_EQ(e.XMLCode(), 67);
  // An argument holding "%s" is text, not a placeholder.
  EXPECT_STREQ(EXMLException::CreateParseError(3, {"%s", "x"}, 67).what(),
               "End tag %s does not match the start tag x.");
}
