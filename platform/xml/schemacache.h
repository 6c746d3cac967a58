// xml-private: the schema cache object, which documents read their schemas from.
#pragma once

#include "xml/dom.h"

namespace kav::xml {

class CSchemaCache final
    : public com::CUnknownImpl<com::Exposes<IXMLDOMSchemaCollection2, IID_IDispatch, IID_IXMLDOMSchemaCollection,
                                            IID_IXMLDOMSchemaCollection2>,
                               com::Exposes<ISupportErrorInfo, IID_ISupportErrorInfo>,
                               com::Exposes<CXmlObject, kIID_XmlObject>> {
public:
    void ReleaseObject() override { Release(); }
    CSchemaCache* AsSchemaCache() override { return this; }
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_OK; }
    KAV_XML_NO_DISPATCH

    // A schema document (loaded into a DOM document) or a schema file's path; the schema's
    // target namespace must be the one given. A later add for the same namespace replaces it.
    STDMETHOD(add)(BSTR namespaceURI, VARIANT var) override;
    STDMETHOD(get_length)(long* length) override;

    IXMLDOMSchemaCollection* Interface() { return this; }
    const SchemaList& Schemas() const { return m_schemas; }

private:
    ~CSchemaCache() override = default;
    SchemaList m_schemas;
};

HRESULT CreateDocument(REFIID riid, void** ppv);
HRESULT CreateSchemaCache(REFIID riid, void** ppv);

}  // namespace kav::xml
