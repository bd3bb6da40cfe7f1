/*
 * Converts between a message's text and its code with field strings. Both directions work through
 * the view that the code's table entry gives of a message struct: Decode parses first and copies
 * the strings out, while BuildText makes an empty struct, fills it through the view and hands it
 * to the builder.
 */
#include "testkit/Codec.h"

#include <memory>

#include "tarnmsg61/CString.h"
#include "tarnmsg61/BcMsg.h"
#include "tarnmsg61/MsgCodes.h"
#include "tarnmsg61/TarnMsg.h"

namespace tk {

Decoded Decode(const std::string& text) {
    Decoded d;
    CString s(text.c_str());
    CTarnMsgParser parser(s);
    std::unique_ptr<tagBCMSG> msg(parser.lpParseMsg());
    if (!msg) return d;
    d.nType = msg->nType;
    const tarnmsg::Fields f = tarnmsg::FindCode(msg->nType)->fields(*msg);
    for (int i = 0; i < f.Count(); ++i) d.fields.emplace_back(f.At(i).GetString());
    return d;
}

std::string BuildText(int nType, const std::vector<std::string>& fields) {
    const tarnmsg::CodeInfo* info = tarnmsg::FindCode(nType);
    if (!info) return std::string();
    std::unique_ptr<tagBCMSG> msg(info->make());
    const tarnmsg::Fields f = info->fields(*msg);
    if (f.targets) {
        for (const auto& t : fields) f.targets->Add(t.c_str());
    } else {
        // Missing fields become "" and surplus ones are dropped: with nTexts 3 and two fields, the
        // third text is empty.
        for (int i = 0; i < f.nTexts; ++i) *f.text[i] = i < static_cast<int>(fields.size()) ? fields[i].c_str() : "";
    }
    CTarnMsgBuilder builder(msg.get());
    CString text;
    if (!builder.bBuildMessage(text)) return std::string();
    return std::string(text.GetString(), static_cast<size_t>(text.GetLength()));
}

}  // namespace tk
