#include "fuzz/xml_judge.h"

#include <expat.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <memory>

namespace parvel::fuzz {
namespace {

struct ExpatRun {
  XML_Parser parser;
  XmlJudgement* judgement;
};

void Expat(std::string_view document, XmlJudgement& judgement) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                      XML_ParserFree);
  ExpatRun run{parser.get(), &judgement};
  XML_SetUserData(parser.get(), &run);
  XML_SetXmlDeclHandler(parser.get(),
                        [](void* data, const XML_Char* version, const XML_Char* encoding, int) {
                          XmlJudgement* judgement = static_cast<ExpatRun*>(data)->judgement;
                          if (version != nullptr) judgement->version = version;
                          if (encoding != nullptr) judgement->declared_encoding = encoding;
                        });
  XML_SetStartDoctypeDeclHandler(parser.get(), [](void* data, const XML_Char*, const XML_Char*,
                                                  const XML_Char*, int internal_subset) {
    if (internal_subset == 0) return;
    auto* run = static_cast<ExpatRun*>(data);
    run->judgement->internal_subset = true;
    XML_StopParser(run->parser, XML_FALSE);
  });
  // An entity that no declaration read gives: expat reports it where a
  // declaration may stand in an external subset it does not read.
  XML_SetSkippedEntityHandler(parser.get(), [](void* data, const XML_Char*, int) {
    static_cast<ExpatRun*>(data)->judgement->other_entity = true;
  });
  judgement.expat = XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()),
                              XML_TRUE) == XML_STATUS_OK &&
                    !judgement.internal_subset;
}

// libxml2 asks for every entity but its predefined five, in text and in
// attribute values alike; it is told of none.
xmlEntityPtr NoEntity(void* context, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  static_cast<XmlJudgement*>(parser->_private)->other_entity = true;
  return nullptr;
}

void Quiet(void*, const char*, ...) {}

void Libxml2(std::string_view document, XmlJudgement& judgement) {
  static const bool ready = [] {
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, Quiet);
    return true;
  }();
  (void)ready;
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(
      xmlCreateMemoryParserCtxt(document.data(), static_cast<int>(document.size())),
      xmlFreeParserCtxt);
  if (!parser) return;
  // SAX1 reads names as XML 1.0 has them, without namespaces; the largest
  // limits leave the depth and sizes of the document unbounded. Nothing
  // is built: only the verdict counts.
  xmlCtxtUseOptions(parser.get(), XML_PARSE_SAX1 | XML_PARSE_HUGE | XML_PARSE_NONET |
                                      XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlSAXHandler handlers{};
  handlers.initialized = 1;
  handlers.getEntity = NoEntity;
  xmlSAXHandlerPtr own = parser->sax;
  parser->sax = &handlers;
  parser->_private = &judgement;
  xmlParseDocument(parser.get());
  parser->sax = own;
  judgement.libxml2 = parser->wellFormed != 0;
}

}  // namespace

XmlJudgement JudgeXml(std::string_view document) {
  XmlJudgement judgement;
  Expat(document, judgement);
  // What an internal subset holds is out of the question; libxml2 would
  // read and expand it at length.
  if (!judgement.internal_subset) Libxml2(document, judgement);
  return judgement;
}

}  // namespace parvel::fuzz
