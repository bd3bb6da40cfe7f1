// Out-of-line destructors: they anchor the records' vtables in tarnmsg61,
// so a record made by the parser can be deleted by any module.
#include "tarnmsg61/BcMsg.h"

tagBCMSG::~tagBCMSG() {}
tagBCATTACHMSG::~tagBCATTACHMSG() {}
tagBCREPOSMSG::~tagBCREPOSMSG() {}
tagBCSERVERMSG::~tagBCSERVERMSG() {}
tagBCADDTARGETMSG::~tagBCADDTARGETMSG() {}
tagBCDELTARGETMSG::~tagBCDELTARGETMSG() {}
tagBCSTATEMSG::~tagBCSTATEMSG() {}
tagBCNOTIFYMSG::~tagBCNOTIFYMSG() {}
