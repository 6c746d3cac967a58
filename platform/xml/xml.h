// The XML DOM 6.0 subset: the document and schema cache built-in classes with their second
// version interfaces, as the settings engine and the optional features call them: loading from a
// file or text, validation against a schema cache or the document's own schema file, the
// elements, child nodes, attributes and text, building and removing elements, the identity
// transform and save. Methods outside the subset are not declared.
#pragma once

#include "com/com.h"
#include "core/wintypes.h"

extern "C" const CLSID CLSID_DOMDocument60;
extern "C" const CLSID CLSID_XMLSchemaCache60;
extern "C" const IID IID_IXMLDOMNode;
extern "C" const IID IID_IXMLDOMElement;
extern "C" const IID IID_IXMLDOMNodeList;
extern "C" const IID IID_IXMLDOMParseError;
extern "C" const IID IID_IXMLDOMDocument;
extern "C" const IID IID_IXMLDOMDocument2;
extern "C" const IID IID_IXMLDOMSchemaCollection;
extern "C" const IID IID_IXMLDOMSchemaCollection2;

typedef enum tagDOMNodeType {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12,
} DOMNodeType;

interface IXMLDOMNodeList;
interface IXMLDOMElement;
interface IXMLDOMParseError;

// `text` is the node's text content: for an element, the text of it and all its descendants.
interface IXMLDOMNode : public IDispatch {
    STDMETHOD(get_nodeName)(BSTR* name) = 0;
    STDMETHOD(get_nodeType)(DOMNodeType* type) = 0;
    STDMETHOD(get_childNodes)(IXMLDOMNodeList** childList) = 0;
    STDMETHOD(get_firstChild)(IXMLDOMNode** firstChild) = 0;
    STDMETHOD(get_nextSibling)(IXMLDOMNode** nextSibling) = 0;
    STDMETHOD(removeChild)(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) = 0;
    STDMETHOD(appendChild)(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) = 0;
    STDMETHOD(get_text)(BSTR* text) = 0;
    STDMETHOD(put_text)(BSTR text) = 0;
    STDMETHOD(transformNodeToObject)(IXMLDOMNode* stylesheet, VARIANT outputObject) = 0;
};

interface IXMLDOMNodeList : public IDispatch {
    STDMETHOD(get_item)(long index, IXMLDOMNode** listItem) = 0;
    STDMETHOD(get_length)(long* listLength) = 0;
    STDMETHOD(nextNode)(IXMLDOMNode** nextItem) = 0;
    STDMETHOD(reset)() = 0;
};

// getAttribute answers S_FALSE and VT_NULL for an absent attribute, S_OK and a VT_BSTR (empty
// or not) for a present one.
interface IXMLDOMElement : public IXMLDOMNode {
    STDMETHOD(get_tagName)(BSTR* tagName) = 0;
    STDMETHOD(getAttribute)(BSTR name, VARIANT* value) = 0;
    STDMETHOD(setAttribute)(BSTR name, VARIANT value) = 0;
    STDMETHOD(getElementsByTagName)(BSTR tagName, IXMLDOMNodeList** resultList) = 0;
};

// errorCode is 0 (and the call S_FALSE) when the last load or validation succeeded.
interface IXMLDOMParseError : public IDispatch {
    STDMETHOD(get_errorCode)(long* errorCode) = 0;
    STDMETHOD(get_reason)(BSTR* reasonString) = 0;
    STDMETHOD(get_line)(long* lineNumber) = 0;
    STDMETHOD(get_linepos)(long* linePosition) = 0;
};

// load and loadXML answer S_OK and VARIANT_TRUE, or S_FALSE and VARIANT_FALSE with parseError
// filled; save writes UTF-8 to a file path, replacing the file whole.
interface IXMLDOMDocument : public IXMLDOMNode {
    STDMETHOD(get_documentElement)(IXMLDOMElement** domElement) = 0;
    STDMETHOD(createElement)(BSTR tagName, IXMLDOMElement** element) = 0;
    STDMETHOD(getElementsByTagName)(BSTR tagName, IXMLDOMNodeList** resultList) = 0;
    STDMETHOD(load)(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) = 0;
    STDMETHOD(get_parseError)(IXMLDOMParseError** errorObj) = 0;
    STDMETHOD(get_async)(VARIANT_BOOL* isAsync) = 0;
    STDMETHOD(put_async)(VARIANT_BOOL isAsync) = 0;
    STDMETHOD(loadXML)(BSTR bstrXML, VARIANT_BOOL* isSuccessful) = 0;
    STDMETHOD(save)(VARIANT destination) = 0;
    STDMETHOD(get_validateOnParse)(VARIANT_BOOL* isValidating) = 0;
    STDMETHOD(put_validateOnParse)(VARIANT_BOOL isValidating) = 0;
    STDMETHOD(get_resolveExternals)(VARIANT_BOOL* isResolving) = 0;
    STDMETHOD(put_resolveExternals)(VARIANT_BOOL isResolving) = 0;
};

interface IXMLDOMDocument2 : public IXMLDOMDocument {
    STDMETHOD(get_schemas)(VARIANT* otherCollection) = 0;
    STDMETHOD(putref_schemas)(VARIANT otherCollection) = 0;
    STDMETHOD(validate)(IXMLDOMParseError** errorObj) = 0;
};

// add takes a document (a loaded schema) or a file path; only the empty namespace and schemas
// without a target namespace are the system's use, others are kept by their namespace.
interface IXMLDOMSchemaCollection : public IDispatch {
    STDMETHOD(add)(BSTR namespaceURI, VARIANT var) = 0;
    STDMETHOD(get_length)(long* length) = 0;
};

interface IXMLDOMSchemaCollection2 : public IXMLDOMSchemaCollection {};
