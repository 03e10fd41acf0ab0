/*
 * Instantiates TFastList for nodes and for bare keys, compiling every member.
 */
#include "xml/fastlist.h"
#include "xml/textutils.h"
#include "xml/xmldictionary.h"
#include "xml/xmlnode.h"
template class qv::TFastList<qv::TXMLNode>;
template class qv::TFastList<void>;
