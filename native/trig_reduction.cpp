// Payne-Hanek reduction and the kernels, in 64- and 128-bit integers only
// (see the header for why no x87 instruction may run here).
#include "native/trig_reduction.h"

#include <array>
#include <cstring>

namespace {

constexpr int32_t kExponentBias = 16383;
constexpr uint16_t kExponentMask = 0x7FFF;
constexpr uint16_t kSignBit = 0x8000;
constexpr uint64_t kIntegerBit = 1ull << 63;
// Below 2^-1 (biased 16382) the argument needs no reduction: |x| < pi/4.
constexpr int32_t kHalfBiased = kExponentBias - 1;

// The bits of 2/pi after the binary point, 64 to a word, most significant
// first, behind two words of zeros: bit b(i) (b1 the first after the point)
// lies at index i + 127, and the window for |x| in [0.5, 1) starts 65 bits
// before the point. 259 words reach the window of the largest finite
// value (2^16320 times a 64-bit significand, plus 256 bits).
constexpr int32_t kTablePaddingBits = 128;
constexpr uint64_t kTwoOverPi[] = {
    0x0000000000000000u, 0x0000000000000000u,
    0xA2F9836E4E441529u, 0xFC2757D1F534DDC0u, 0xDB6295993C439041u, 0xFE5163ABDEBBC561u,
    0xB7246E3A424DD2E0u, 0x06492EEA09D1921Cu, 0xFE1DEB1CB129A73Eu, 0xE88235F52EBB4484u,
    0xE99C7026B45F7E41u, 0x3991D639835339F4u, 0x9C845F8BBDF9283Bu, 0x1FF897FFDE05980Fu,
    0xEF2F118B5A0A6D1Fu, 0x6D367ECF27CB09B7u, 0x4F463F669E5FEA2Du, 0x7527BAC7EBE5F17Bu,
    0x3D0739F78A5292EAu, 0x6BFB5FB11F8D5D08u, 0x56033046FC7B6BABu, 0xF0CFBC209AF4361Du,
    0xA9E391615EE61B08u, 0x6599855F14A06840u, 0x8DFFD8804D732731u, 0x06061556CA73A8C9u,
    0x60E27BC08C6B47C4u, 0x19C367CDDCE8092Au, 0x8359C4768B961CA6u, 0xDDAF44D15719053Eu,
    0xA5FF07053F7E33E8u, 0x32C2DE4F98327DBBu, 0xC33D26EF6B1E5EF8u, 0x9F3A1F35CAF27F1Du,
    0x87F121907C7C246Au, 0xFA6ED5772D30433Bu, 0x15C614B59D19C3C2u, 0xC4AD414D2C5D000Cu,
    0x467D862D71E39AC6u, 0x9B0062337CD2B497u, 0xA7B4D55537F63ED7u, 0x1810A3FC764D2A9Du,
    0x64ABD770F87C6357u, 0xB07AE715175649C0u, 0xD9D63B3884A7CB23u, 0x24778AD623545AB9u,
    0x1F001B0AF1DFCE19u, 0xFF319F6A1E666157u, 0x9947FBACD87F7EB7u, 0x652289E83260BFE6u,
    0xCDC4EF09366CD43Fu, 0x5DD7DE16DE3B5892u, 0x9BDE2822D2E88628u, 0x4D58E232CAC616E3u,
    0x08CB7DE050C017A7u, 0x1DF35BE01834132Eu, 0x6212830148835B8Eu, 0xF57FB0ADF2E91E43u,
    0x4A48D36710D8DDAAu, 0x425FAECE616AA428u, 0x0AB499D3F2A6067Fu, 0x775C83C2A3883C61u,
    0x78738A5A8CAFBDD7u, 0x6F63A62DCBBFF4EFu, 0x818D67C12645CA55u, 0x36D9CAD2A8288D61u,
    0xC277C9121426049Bu, 0x4612C459C444C5C8u, 0x91B24DF31700AD43u, 0xD4E5492910D5FDFCu,
    0xBE00CC941EEECE70u, 0xF53E1380F1ECC3E7u, 0xB328F8C79405933Eu, 0x71C1B3092EF3450Bu,
    0x9C12887B20AB9FB5u, 0x2EC292472F327B6Du, 0x550C90A7721FE76Bu, 0x96CB314A1679E279u,
    0x4189DFF49794E884u, 0xE6E29731996BED88u, 0x365F5F0EFDBBB49Au, 0x486CA46742727132u,
    0x5D8DB8159F09E5BCu, 0x25318D3974F71C05u, 0x30010C0D68084B58u, 0xEE2C90AA4702E774u,
    0x24D6BDA67DF77248u, 0x6EEF169FA6948EF6u, 0x91B45153D1F20ACFu, 0x3398207E4BF56863u,
    0xB25F3EDD035D407Fu, 0x8985295255C06437u, 0x10D86D324832754Cu, 0x5BD4714E6E5445C1u,
    0x090B69F52AD56614u, 0x9D072750045DDB3Bu, 0xB4C576EA17F9877Du, 0x6B49BA271D296996u,
    0xACCCC65414AD6AE2u, 0x9089D98850722CBEu, 0xA4049407777030F3u, 0x27FC00A871EA49C2u,
    0x663DE06483DD9797u, 0x3FA3FD94438C860Du, 0xDE41319D39928C70u, 0xDDE7B7173BDF082Bu,
    0x3715A0805C93805Au, 0x921110D8E80FAF80u, 0x6C4BFFDB0F903876u, 0x185915A562BBCB61u,
    0xB989C7BD401004F2u, 0xD2277549F6B6EBBBu, 0x22DBAA140A2F2689u, 0x768364333B091A94u,
    0x0EAA3A51C2A31DAEu, 0xEDAF12265C4DC26Du, 0x9C7A2D9756C0833Fu, 0x03F6F0098C402B99u,
    0x316D07B43915200Cu, 0x5BC3D8C492F54BADu, 0xC6A5CA4ECD37A736u, 0xA9E69492AB6842DDu,
    0xDE6319EF8C76528Bu, 0x6837DBFCABA1AE31u, 0x15DFA1AE00DAFB0Cu, 0x664D64B705ED3065u,
    0x29BF56573AFF47B9u, 0xF96AF3BE75DF9328u, 0x3080ABF68C6615CBu, 0x040622FA1DE4D9A4u,
    0xB33D8F1B5709CD36u, 0xE9424EA4BE13B523u, 0x331AAAF0A8654FA5u, 0xC1D20F3F0BCD785Bu,
    0x76F923048B7B7217u, 0x8953A6C6E26E6F00u, 0xEBEF584A9BB7DAC4u, 0xBA66AACFCF761D02u,
    0xD12DF1B1C1998C77u, 0xADC3DA4886A05DF7u, 0xF480C62FF0AC9AECu, 0xDDBC5C3F6DDED01Fu,
    0xC790B6DB2A3A25A3u, 0x9AAF009353AD0457u, 0xB6B42D297E804BA7u, 0x07DA0EAA76A1597Bu,
    0x2A12162DB7DCFDE5u, 0xFAFEDB89FDBE896Cu, 0x76E4FCA90670803Eu, 0x156E85FF87FD073Eu,
    0x2833676186182AEAu, 0xBD4DAFE7B36E6D8Fu, 0x3967955BBF3148D7u, 0x8416DF30432DC735u,
    0x6125CE70C9B8CB30u, 0xFD6CBFA200A4E46Cu, 0x05A0DD5A476F21D2u, 0x1262845CB9496170u,
    0xE0566B0152993755u, 0x50B7D51EC4F1335Fu, 0x6E13E4305DA92E85u, 0xC3B21D3632A1A4B7u,
    0x08D4B1EA21F716E4u, 0x698F77FF2780030Cu, 0x2D408DA0CD4F99A5u, 0x20D3A2B30A5D2F42u,
    0xF9B4CBDA11D0BE7Du, 0xC1DB9BBD17AB81A2u, 0xCA5C6A0817552E55u, 0x0027F0147F8607E1u,
    0x640B148D4196DEBEu, 0x872AFDDAB6256B34u, 0x897BFEF3059EBFB9u, 0x4F6A68A82A4A5AC4u,
    0x4FBCF82D985AD795u, 0xC7F48D4D0DA63A20u, 0x5F57A4B13F149538u, 0x800120CC86DD71B6u,
    0xDEC9F560BF11654Du, 0x6B0701ACB08CD0C0u, 0xB24855510EFB1EC3u, 0x72953B06A33540C0u,
    0x7BDC06CC45E0FA29u, 0x4EC8CAD641F3E8DEu, 0x647CD8649B31BED9u, 0xC397A4D45877C5E3u,
    0x6913DAF03C3ABA46u, 0x18465F7555F5BDD2u, 0xC6926E5D2EACED44u, 0x0E423E1C87C461E9u,
    0xFD29F3D6E7CA7C22u, 0x35916FC5E0088DD7u, 0xFFE26A6EC6FDB0C1u, 0x0893745D7CB2AD6Bu,
    0x9D6ECD7B723E6A11u, 0xC6A9CFF7DF7329BAu, 0xC9B55100B70DB2E2u, 0x24BA74607DE58AD8u,
    0x742C150D0C188194u, 0x667E162901767A9Fu, 0xBEFDFDEF4556367Eu, 0xD913D9ECB9BA8BFCu,
    0x97C427A831C36EF1u, 0x36C59456A8D8B5A8u, 0xB40ECCCF2D891234u, 0x576F89562CE3CE99u,
    0xB920D6AA5E6B9C2Au, 0x3ECC5F114A0BFDFBu, 0xF4E16D3B8E2C86E2u, 0x84D4E9A9B4FCD1EEu,
    0xEFC9352E61392F44u, 0x2138C8D91B0AFC81u, 0x6A4AFBD81C2F84B4u, 0x538C994ECC2254DCu,
    0x552AD6C6C096190Bu, 0xB8701A649569605Au, 0x26EE523F0F117F11u, 0xB5F4F5CBFC2DBC34u,
    0xEEBC34CC5DE8605Eu, 0xDD9B8E67EF3392B8u, 0x17C99B5861BC57E1u, 0xC68351103ED84871u,
    0xDDDD1C2DA118AF46u, 0x2C21D7F359987AD9u, 0xC0549EFA864FFC06u, 0x56AE79E536228922u,
    0xAD38DC9367AAE855u, 0x3826829BE7CAA40Du, 0x51B133990ED7A948u, 0x0569F0B265A7887Fu,
    0x974C8836D1F9B392u, 0x214A827B21CF98DCu, 0x9F405547DC3A74E1u, 0x42EB67DF9DFE5FD4u,
    0x5EA4677B7AACBAA2u, 0xF65523882B55BA41u, 0x086E59862A218347u, 0x39E6E389D49EE540u,
    0xFB49E956FFCA0F1Cu, 0x8A59C52BFA94C5C1u, 0xD3CFC50FAE5ADB86u, 0xC5476243853B8621u,
    0x94792C8761107B4Cu, 0x2A1A2C8012BF4390u, 0x2688893C78E4C4A8u, 0x7BDBE5C23AC4EAF4u,
    0x268A67F7BF920D2Bu, 0xA365B1933D0B7CBDu, 0xDC51A463DD27DDE1u, 0x6919949A9529A828u,
    0xCE68B4ED09209F44u, 0xCA984E638270237Cu, 0x7E32B90F8EF5A7E7u, 0x561408F1212A9DB5u,
    0x4D7E6F5119A5ABF9u, 0xB5D6DF8261DD9602u, 0x36169F3AC4A1A283u, 0x6DED727A8D39A9B8u,
    0x825C326B5B2746EDu, 0x34007700D255F4FCu, 0x4D59018071E0E13Fu,
};
constexpr int32_t kWindowWords = 4;
constexpr int32_t kLargestPower = 0x7FFE - kExponentBias - 63;  // x = m * 2^P, P at most this
static_assert(sizeof kTwoOverPi / sizeof kTwoOverPi[0] ==
                  static_cast<size_t>((kLargestPower - 2 + kTablePaddingBits) / 64 + kWindowWords + 1),
              "the table must reach the window of the largest finite argument");

// pi/2 * 2^127, rounded: pi/2 with its top bit at bit 127.
constexpr TUint128 kHalfPi = (static_cast<TUint128>(0xC90FDAA22168C234u) << 64) | 0xC4C6628B80DC1CD1u;

// The kernel splits |r| = j/64 + b with |b| <= 1/128 and takes sin and cos of
// j/64 from this table (2^127 times the value, rounded), so the series in b^2
// need only a few terms.
struct TFixedPair {
  uint64_t High;
  uint64_t Low;
};
struct TSinCosEntry {
  TFixedPair Sin;
  TFixedPair Cos;
};
constexpr int32_t kTableStepBits = 6;  // steps of 1/64
constexpr TSinCosEntry kSinCosTable[] = {
    {{0x0000000000000000u, 0x0000000000000000u}, {0x8000000000000000u, 0x0000000000000000u}},  // 0/64
    {{0x01FFFAAAAEEEED4Eu, 0xD549C6560F889EE5u}, {0x7FFC000555527D28u, 0xA28A03A5EF356723u}},  // 1/64
    {{0x03FFD555DDDD0DD1u, 0x95FC826EDA8F232Bu}, {0x7FF00055549F4AC4u, 0xABB6D2764A4A37DDu}},  // 2/64
    {{0x05FF70040CBEEA2Au, 0x66420B916686623Bu}, {0x7FDC01AFF7E67B3Au, 0x6254FCDB950A0C1Bu}},  // 3/64
    {{0x07FEAABBBB53B6ADu, 0x2E92CD97B496A565u}, {0x7FC0055527D34D32u, 0x8387B99426F10ADCu}},  // 4/64
    {{0x09FD658968BAAD4Du, 0xBCDD5ACD72E93C65u}, {0x7F9C0D04A7BDBB8Du, 0x02F320DA41A5F031u}},  // 5/64
    {{0x0BFB808192A8720Du, 0x7E168C00280D0804u}, {0x7F701AFDF9AE6D31u, 0x902B535F8DB59470u}},  // 6/64
    {{0x0DF8DBC2B41C8EBDu, 0x23083BD4998F94ACu}, {0x7F3C32003A66C47Au, 0x8F5E1B461AB08D95u}},  // 7/64
    {{0x0FF5577743771AE5u, 0x034D43390FC4FC2Du}, {0x7F005549F56F4DB6u, 0x8F35094EFB78C673u}},  // 8/64
    {{0x11F0D3D7AFCEAEA4u, 0x41ABD9A2596D28BDu}, {0x7EBC8898F12F4BD5u, 0xAA63D98BB12E9661u}},  // 9/64
    {{0x13EB312C5D66CB51u, 0xF599AD9B2E43EACAu}, {0x7E70D029F310A1C5u, 0xB6B063B74622DF85u}},  // 10/64
    {{0x15E44FCFA126F2A4u, 0x2EF3E701D928A4A9u}, {0x7E1D30B87BB3D639u, 0xAEB1ECCD4EA1CF0Fu}},  // 11/64
    {{0x17DC102FBAF2B515u, 0xAB50E23C97C2B12Cu}, {0x7DC1AF7E7B386E96u, 0x737F3C9234BF750Au}},  // 12/64
    {{0x19D252D0CEC31233u, 0x887B016226FA7D29u}, {0x7D5E5233FD9E5C78u, 0xE834F80EC7519D6Fu}},  // 13/64
    {{0x1BC6F84EDC619967u, 0x0695A9EC32AC1723u}, {0x7CF31F0ECF45B7B7u, 0x9714B5D72DAF6CE1u}},  // 14/64
    {{0x1DB9E15FB5A5CFB3u, 0x477CA4CE40F86CB3u}, {0x7C801CC219927CDCu, 0xA020B60CC25B65F7u}},  // 15/64
    {{0x1FAAEED4F31576BAu, 0x89DEBDC7351E8B1Bu}, {0x7C05527DF7BA85D3u, 0xC1E99E5CAFCA7C52u}},  // 16/64
    {{0x219A019DE6C86B30u, 0x27AF9B60EA5C2229u}, {0x7B82C7EF03C46FE4u, 0x02DC7F443C4F27A1u}},  // 17/64
    {{0x2386FAC98D70ECA3u, 0x03B7F06E7FA3FF19u}, {0x7AF8853DDBBE9EFDu, 0x060ED45ABC213C19u}},  // 18/64
    {{0x2571BB887D693E45u, 0x54E267CB601A8CDDu}, {0x7A66930E9F360ADDu, 0x9B4E43AC31869560u}},  // 19/64
    {{0x275A252ED3A7B001u, 0x03D550487839A714u}, {0x79CCFA8064F4FE9Bu, 0xD74CAB931ED5C43Cu}},  // 20/64
    {{0x294019361E7A40C1u, 0x1DD35D8475641610u}, {0x792BC52CA9126E97u, 0x35FD17597CCE633Au}},  // 21/64
    {{0x2B23793F45EB2E5Fu, 0x1D2EB0FF832B9148u}, {0x7882FD26B35B03D3u, 0x3EA2702139290222u}},  // 22/64
    {{0x2D04271471AFED13u, 0xBB6FEDDDAA98EBA6u}, {0x77D2ACFAF61D761Du, 0x2758198C93C516A1u}},  // 23/64
    {{0x2EE204AAEC8427A4u, 0x54A33AD124C6F2ECu}, {0x771ADFAE65644829u, 0x66C8EEDB9A69D23Fu}},  // 24/64
    {{0x30BCF42504D292C5u, 0x2074DAFD6701F293u}, {0x765BA0BDC6A771FFu, 0x61BD5D2039D52479u}},  // 25/64
    {{0x3294D7D3EA8D894Bu, 0x18F60CBE05420509u}, {0x7594FC1CF900FE89u, 0xDC9BCB413C8B53C8u}},  // 26/64
    {{0x346992398A1993CBu, 0x9DE3895E62666EE2u}, {0x74C6FE3635F018F3u, 0x06E9844E5EE8C53Bu}},  // 27/64
    {{0x363B060A642C2D28u, 0xEDE9A33057362956u}, {0x73F1B3E94AB67D8Bu, 0x5B5508F2A0CE6803u}},  // 28/64
    {{0x3809162F62814646u, 0x7F99D5FA7E9A0666u}, {0x73152A8ACA5CB853u, 0xB858AEA0EA607242u}},  // 29/64
    {{0x39D3A5C7A94A3DB4u, 0x0DD7B494759FD811u}, {0x72316FE3386A10D5u, 0x9E8D0AC8091478A3u}},  // 30/64
    {{0x3B9A982A65393486u, 0xA6370B8FECCF359Du}, {0x7146922E2C5D77B9u, 0x112F11955E001E22u}},  // 31/64
    {{0x3D5DD0E8960BDFD0u, 0xEC9786C9FB06F6CDu}, {0x7054A0196DF53E76u, 0xDEEECED17D7D6CC3u}},  // 32/64
    {{0x3F1D33CED5792E33u, 0xB2A15E5A014684B2u}, {0x6F5BA8C40A53D498u, 0xDDE6446084E6A0E3u}},  // 33/64
    {{0x40D8A4E71A6552D2u, 0x73287C684FEA6B55u}, {0x6E5BBBBD62103828u, 0xB4798F1F5BC0674Eu}},  // 34/64
    {{0x4290087A78400290u, 0x9BC5EC6EB0A3A9E8u}, {0x6D54E90430413831u, 0xFEF28E04F42AF4CAu}},  // 35/64
    {{0x44434312DA70EDD9u, 0x1899880998112939u}, {0x6C4741058A93188Eu, 0xEAB0F7DE060D4D2Au}},  // 36/64
    {{0x45F2397CBBB6C04Du, 0x795C40B8921EB1EBu}, {0x6B32D49BDA77958Fu, 0xB6A8DD6B6CC45221u}},  // 37/64
    {{0x479CD0C8D95D3091u, 0x51FD27A0EAD1FFEAu}, {0x6A17B50DCF80B466u, 0xF818E17B1E46C982u}},  // 38/64
    {{0x4942EE4DE22EECF5u, 0x1E8122BDE672CE21u}, {0x68F5F40D4AF73A97u, 0x245135E6996B7491u}},  // 39/64
    {{0x4AE477AA21087605u, 0xC8E24DE95504F429u}, {0x67CDA3B644BE12E2u, 0xDFF3A86E9F984758u}},  // 40/64
    {{0x4C8152C522F13DF6u, 0xB42095A135B3AF6Bu}, {0x669ED68DA9945172u, 0x2CFCC9FA7A88440Du}},  // 41/64
    {{0x4E1965D158A0AB77u, 0x8292B627C2BCC8E5u}, {0x65699F8032C7F2F4u, 0x1025DE079D335073u}},  // 42/64
    {{0x4FAC974DB354E7C8u, 0x351E3D51E080CCC2u}, {0x642E11E1376BDB78u, 0x0A77AA3623C94B41u}},  // 43/64
    {{0x513ACE073CE1AAC1u, 0x293E195AAFAA02E1u}, {0x62EC416977240186u, 0x3E03E9474C0F1A40u}},  // 44/64
    {{0x52C3F11AAADD8404u, 0x36815CE33166E94Au}, {0x61A44235DE9B1899u, 0xC7FF15FF4EE89C0Du}},  // 45/64
    {{0x5447E7F5ECD46EA3u, 0xF179E3B77CF121CDu}, {0x605628C645B57388u, 0x5D1BD1F75C8658ADu}},  // 46/64
    {{0x55C69A59B566CC39u, 0x08769A1F632EBF1Du}, {0x5F0209FC27953B8Eu, 0x30A4A354465FA6D1u}},  // 47/64
    {{0x573FF05AFE3C3596u, 0xCB370EB578A05244u}, {0x5DA7FB1954847B9Fu, 0x60A8C1CE5CECC9DAu}},  // 48/64
    {{0x58B3D26486B1E212u, 0x267AA49DBE611DEAu}, {0x5C4811BE9DD9E142u, 0x5B0A5029C80B5FD1u}},  // 49/64
    {{0x5A2229384D2CBA94u, 0x82C89BB2A1A52CE9u}, {0x5AE263EA7BED748Au, 0xD63C3667A58D24C7u}},  // 50/64
};
static_assert(sizeof kSinCosTable / sizeof kSinCosTable[0] == 51, "j/64 up to pi/4 rounded: j = 0 .. 50");

// Series in z = b^2 <= 2^-14, in 64-bit fixed point, each partial sum scaled
// so that it fills its word: a name's suffix is its scale (C2_70: 2^70 / 5!).
// sin b / b = 1 - z (1/3! - z (1/5! - z (1/7! - z/9!))): the next term, z^5/11!,
// is below 2^-95. cos b = 1 - z (1/2! - z (1/4! - z (1/6! - z/8!))): z^5/10!
// is below 2^-91. z itself is held as z * 2^77.
constexpr int32_t kZScale = 77;
constexpr uint64_t Scaled(int32_t Scale, uint64_t Factorial) {
  return static_cast<uint64_t>((static_cast<TUint128>(1) << Scale) / Factorial);
}
constexpr uint64_t kSinC4 = Scaled(82, 362880), kSinC3 = Scaled(76, 5040), kSinC2 = Scaled(70, 120),
                   kSinC1 = Scaled(66, 6);
constexpr uint64_t kCosC4 = Scaled(79, 40320), kCosC3 = Scaled(73, 720), kCosC2 = Scaled(68, 24),
                   kCosC1 = Scaled(64, 2);

// A positive value Mantissa * 2^(Exponent - 127); normalized: bit 127 set.
struct TWide {
  TUint128 Mantissa = 0;
  int32_t Exponent = 0;
};

uint64_t High(TUint128 V) { return static_cast<uint64_t>(V >> 64); }
uint64_t Low(TUint128 V) { return static_cast<uint64_t>(V); }

// The upper 128 bits of the 256-bit product, low half of the low product left
// out: at most 3 below the true value.
TUint128 MulHigh(TUint128 A, TUint128 B) {
  return static_cast<TUint128>(High(A)) * High(B) + ((static_cast<TUint128>(High(A)) * Low(B)) >> 64) +
         ((static_cast<TUint128>(Low(A)) * High(B)) >> 64);
}

int32_t LeadingZeros(TUint128 V) {
  if (High(V) != 0) return __builtin_clzll(High(V));
  if (Low(V) != 0) return 64 + __builtin_clzll(Low(V));
  return 128;
}

TWide Normalize(TUint128 Mantissa, int32_t Exponent) {
  if (Mantissa == 0) return {};
  const int32_t Shift = LeadingZeros(Mantissa);
  return {Mantissa << Shift, Exponent - Shift};
}

TWide Multiply(const TWide& A, const TWide& B) {
  // A*B*2^(Ea+Eb-254) = (A*B >> 128) * 2^((Ea+Eb+1) - 127)
  return Normalize(MulHigh(A.Mantissa, B.Mantissa), A.Exponent + B.Exponent + 1);
}

// 2^127 / (divisor + 1) as one 64-bit division: rdx:rax / r64 needs rdx below the divisor.
uint64_t ReciprocalEstimate(uint64_t DivisorHigh) {
  if (DivisorHigh == ~0ull) return kIntegerBit;
  uint64_t Quotient;
  uint64_t Remainder;
  asm("divq %[d]" : "=a"(Quotient), "=d"(Remainder) : "a"(0ull), "d"(kIntegerBit), [d] "r"(DivisorHigh + 1));
  return Quotient;
}

// A / B for normalized A and B; B = 0 gives 0 (never asked for: r is never 0).
TWide Divide(const TWide& A, const TWide& B) {
  if (A.Mantissa == 0 || B.Mantissa == 0) return {};
  // y0 ~ 2^64 / beta from the upper 64 bits of B (beta = B * 2^-127 in [1, 2)),
  // below the true reciprocal by at most 2^-62 relative; one Newton step
  // y1 = y0 + y0 (1 - beta y0) squares that error.
  const TUint128 Y0 = static_cast<TUint128>(ReciprocalEstimate(High(B.Mantissa))) << 63;
  const TUint128 Error = (static_cast<TUint128>(1) << 126) - MulHigh(B.Mantissa, Y0);  // (1 - beta y0) * 2^126
  const TUint128 Y1 = Y0 + MulHigh(Y0, Error << 2);
  // alpha / beta * 2^126
  return Normalize(MulHigh(A.Mantissa, Y1), A.Exponent - B.Exponent + 1);
}

TExtendedBits Round(const TWide& W, bool Negative) {
  TExtendedBits Bits;
  const uint16_t Sign = Negative ? kSignBit : 0;
  if (W.Mantissa == 0) {
    Bits.SignExponent = Sign;
    return Bits;
  }
  uint64_t Significand = High(W.Mantissa);
  const uint64_t Rest = Low(W.Mantissa);
  int32_t Exponent = W.Exponent;
  if (Rest > kIntegerBit || (Rest == kIntegerBit && (Significand & 1) != 0)) {
    if (++Significand == 0) {
      Significand = kIntegerBit;
      ++Exponent;
    }
  }
  Bits.Significand = Significand;
  Bits.SignExponent = static_cast<uint16_t>(static_cast<uint16_t>(Exponent + kExponentBias) | Sign);
  return Bits;
}

TExtendedBits Infinity(bool Negative) {
  return {kIntegerBit, static_cast<uint16_t>(kExponentMask | (Negative ? kSignBit : 0))};
}

// 256 bits, most significant word first.
using TWords = std::array<uint64_t, 4>;

// The window of 2/pi that starts at bit First of the padded table.
TWords Window(int32_t First) {
  const auto Word = static_cast<size_t>(First / 64);
  const int32_t Shift = First % 64;
  TWords W{};
  for (size_t I = 0; I < W.size(); ++I) {
    W[I] = Shift == 0 ? kTwoOverPi[Word + I]
                      : (kTwoOverPi[Word + I] << Shift) | (kTwoOverPi[Word + I + 1] >> (64 - Shift));
  }
  return W;
}

// Significand * window mod 2^256.
TWords MultiplyWindow(uint64_t Significand, const TWords& W) {
  const TUint128 T0 = static_cast<TUint128>(Significand) * W[3];
  const TUint128 T1 = static_cast<TUint128>(Significand) * W[2];
  const TUint128 T2 = static_cast<TUint128>(Significand) * W[1];
  const uint64_t T3 = Significand * W[0];
  const TUint128 S1 = (T0 >> 64) + Low(T1);
  const TUint128 S2 = (T1 >> 64) + Low(T2) + (S1 >> 64);
  return {High(T2) + T3 + High(S2), Low(S2), Low(S1), Low(T0)};
}

// (a * b) >> Shift for a product of two 64-bit words.
uint64_t ProductShifted(uint64_t A, uint64_t B, int32_t Shift) {
  return static_cast<uint64_t>((static_cast<TUint128>(A) * B) >> Shift);
}

// 1 - (sin b / b) and 1 - cos b for z = b^2 * 2^77, as fractions with 128 bits.
struct TSeriesTails {
  TUint128 Sin;
  TUint128 Cos;
};

TSeriesTails SeriesTails(uint64_t Z77) {
  // Each step: c_n - z * (partial sum), the product brought to c_n's scale.
  const uint64_t S3 = kSinC3 - ProductShifted(Z77, kSinC4, kZScale + 82 - 76);
  const uint64_t S2 = kSinC2 - ProductShifted(Z77, S3, kZScale + 76 - 70);
  const uint64_t S1 = kSinC1 - ProductShifted(Z77, S2, kZScale + 70 - 66);
  const uint64_t C3 = kCosC3 - ProductShifted(Z77, kCosC4, kZScale + 79 - 73);
  const uint64_t C2 = kCosC2 - ProductShifted(Z77, C3, kZScale + 73 - 68);
  const uint64_t C1 = kCosC1 - ProductShifted(Z77, C2, kZScale + 68 - 64);
  return {(static_cast<TUint128>(Z77) * S1) >> (kZScale + 66 - 128),
          (static_cast<TUint128>(Z77) * C1) >> (kZScale + 64 - 128)};
}

// sin |r| and cos r for |r| <= pi/4 (the sign of sin r is left to the caller).
struct TSinCos {
  TWide Sin;
  TWide Cos;
};

constexpr TUint128 kOne127 = static_cast<TUint128>(1) << 127;  // 1.0 with 127 fraction bits

TUint128 Fixed(const TFixedPair& Pair) { return (static_cast<TUint128>(Pair.High) << 64) | Pair.Low; }

TSinCos Kernel(const TReducedArgument& R) {
  // |r| as a fraction with 128 bits (|r| < 1, so Exponent <= -1), and the
  // nearest j/64. Below 2^-8 j is 0 and r keeps its own exponent, so tiny
  // arguments keep their relative precision.
  int32_t J = 0;
  TUint128 Fraction = 0;
  if (R.Mantissa != 0 && R.Exponent >= -8) {
    Fraction = R.Mantissa >> (-(R.Exponent + 1));
    J = static_cast<int32_t>((Fraction + (static_cast<TUint128>(1) << (128 - kTableStepBits - 1))) >>
                             (128 - kTableStepBits));
  }
  TSinCos Out;
  if (J == 0) {
    TUint128 Z = 0;  // r^2 with 128 fraction bits: (M*M >> 128) * 2^(2E+2)
    const int32_t Shift = -(2 * R.Exponent + 2);
    if (R.Mantissa != 0 && Shift < 128) Z = MulHigh(R.Mantissa, R.Mantissa) >> Shift;
    const TSeriesTails Tails = SeriesTails(static_cast<uint64_t>(Z >> (128 - kZScale)));
    Out.Sin = Multiply({R.Mantissa, R.Exponent}, Normalize(kOne127 - (Tails.Sin >> 1), 0));
    if (R.Mantissa == 0) Out.Sin = {};
    Out.Cos = Normalize(kOne127 - (Tails.Cos >> 1), 0);
    return Out;
  }
  // b = |r| - j/64, |b| <= 1/128; sin(a + b) = sin a cos b + cos a sin b.
  const TUint128 A = static_cast<TUint128>(J) << (128 - kTableStepBits);
  const bool BNegative = Fraction < A;
  const TUint128 B = BNegative ? A - Fraction : Fraction - A;
  const TSeriesTails Tails = SeriesTails(static_cast<uint64_t>(MulHigh(B, B) >> (128 - kZScale)));
  const TUint128 SinB = MulHigh(B, kOne127 - (Tails.Sin >> 1));  // b (sin b / b), 127 fraction bits
  const TUint128 CosB = kOne127 - (Tails.Cos >> 1);
  const TSinCosEntry& Entry = kSinCosTable[J];
  const TUint128 SinA = Fixed(Entry.Sin);
  const TUint128 CosA = Fixed(Entry.Cos);
  // Products of two 127-bit fractions have 126; the sums stay below 2^126.
  const TUint128 SinACosB = MulHigh(SinA, CosB), CosASinB = MulHigh(CosA, SinB);
  const TUint128 CosACosB = MulHigh(CosA, CosB), SinASinB = MulHigh(SinA, SinB);
  const TUint128 Sin = BNegative ? SinACosB - CosASinB : SinACosB + CosASinB;
  const TUint128 Cos = BNegative ? CosACosB + SinASinB : CosACosB - SinASinB;
  Out.Sin = Normalize(Sin, 1);
  Out.Cos = Normalize(Cos, 1);
  return Out;
}

TExtendedBits ReadSlot(const uint8_t* Slot) {
  TExtendedBits X;
  std::memcpy(&X.Significand, Slot, 8);
  std::memcpy(&X.SignExponent, Slot + 8, 2);
  return X;
}

void WriteSlot(uint8_t* Slot, const TExtendedBits& X) {
  std::memcpy(Slot, &X.Significand, 8);
  std::memcpy(Slot + 8, &X.SignExponent, 2);
}

}  // namespace

bool IsFiniteNormal(TExtendedBits X) {
  const int32_t Biased = X.SignExponent & kExponentMask;
  return Biased != 0 && Biased != kExponentMask && (X.Significand & kIntegerBit) != 0;
}

TReducedArgument ReduceByQuarterTurns(TExtendedBits X) {
  TReducedArgument R;
  const int32_t Biased = X.SignExponent & kExponentMask;
  const bool Negative = (X.SignExponent & kSignBit) != 0;
  if (Biased < kHalfBiased) {
    R.Mantissa = static_cast<TUint128>(X.Significand) << 64;
    R.Exponent = Biased - kExponentBias;
    R.Negative = Negative;
    return R;
  }
  // |x| = m * 2^P. The bits of 2/pi before b(P-1) (b1 the first after the
  // point) give whole multiples of four quarter turns; the window's product
  // has the quarter turns in its top two bits and 254 fraction bits below.
  const int32_t Power = Biased - kExponentBias - 63;
  const TWords P = MultiplyWindow(X.Significand, Window(Power - 1 + kTablePaddingBits - 1));
  int32_t Quadrant = static_cast<int32_t>(P[0] >> 62);
  TWords F = {P[0] & ((1ull << 62) - 1), P[1], P[2], P[3]};
  bool Below = false;  // rounded up to the next quarter turn: r is negative
  if ((F[0] >> 61) != 0) {
    Quadrant = (Quadrant + 1) & 3;
    Below = true;
    // 2^254 - f: the 256-bit negation, kept to 254 bits.
    uint64_t Carry = 1;
    for (size_t I = F.size(); I-- > 0;) {
      const uint64_t Sum = ~F[I] + Carry;
      Carry = (Carry != 0 && Sum == 0) ? 1 : 0;
      F[I] = Sum;
    }
    F[0] &= (1ull << 62) - 1;
  }
  // Normalize the fraction: f * 2^-254 with its leading bit at 2^(1 - Shift).
  int32_t Shift = 0;
  while (F[0] == 0 && Shift < 256) {
    F = {F[1], F[2], F[3], 0};
    Shift += 64;
  }
  if (Shift < 256) {
    const int32_t Bits = __builtin_clzll(F[0]);
    if (Bits != 0) {
      F = {(F[0] << Bits) | (F[1] >> (64 - Bits)), (F[1] << Bits) | (F[2] >> (64 - Bits)),
           (F[2] << Bits) | (F[3] >> (64 - Bits)), F[3] << Bits};
    }
    Shift += Bits;
    const TWide Fraction{(static_cast<TUint128>(F[0]) << 64) | F[1], 1 - Shift};
    const TWide Reduced = Multiply(Fraction, TWide{kHalfPi, 0});
    R.Mantissa = Reduced.Mantissa;
    R.Exponent = Reduced.Exponent;
  }
  R.Quadrant = Quadrant;
  R.Negative = Below;
  // x = -|x|: the quarter turns and r change sign.
  if (Negative) {
    R.Quadrant = (4 - R.Quadrant) & 3;
    R.Negative = !R.Negative;
  }
  return R;
}

void EvaluateTrig(TTrigFunction Function, TExtendedBits X, TExtendedBits& Result, TExtendedBits& Second) {
  const TReducedArgument R = ReduceByQuarterTurns(X);
  const bool Odd = (R.Quadrant & 1) != 0;
  const bool UpperHalf = (R.Quadrant & 2) != 0;  // quadrants 2 and 3 negate
  const TSinCos K = Kernel(R);
  const TWide& SinR = K.Sin;  // with the sign of r
  const TWide& CosR = K.Cos;  // positive
  const bool RNegative = R.Negative;
  // sin x by quadrant: sin r, cos r, -sin r, -cos r; cos x: cos r, -sin r, -cos r, sin r.
  const auto SinX = [&]() -> TExtendedBits {
    return Odd ? Round(CosR, UpperHalf) : Round(SinR, RNegative != UpperHalf);
  };
  const auto CosX = [&]() -> TExtendedBits {
    // quadrants 1 and 2 negate
    const bool Negate = R.Quadrant == 1 || R.Quadrant == 2;
    return Odd ? Round(SinR, RNegative != Negate) : Round(CosR, Negate);
  };
  // tan x: sin r / cos r in even quadrants, -cos r / sin r in odd ones; cot x the reciprocal.
  const auto Quotient = [&](const TWide& A, const TWide& B, bool Negative) -> TExtendedBits {
    if (B.Mantissa == 0) return Infinity(Negative);
    return Round(Divide(A, B), Negative);
  };
  switch (Function) {
    case TTrigFunction::Sin:
      Result = SinX();
      return;
    case TTrigFunction::Cos:
      Result = CosX();
      return;
    case TTrigFunction::Tan:
      Result = Odd ? Quotient(CosR, SinR, !RNegative) : Quotient(SinR, CosR, RNegative);
      return;
    case TTrigFunction::Cot:
      Result = Odd ? Quotient(SinR, CosR, !RNegative) : Quotient(CosR, SinR, RNegative);
      return;
    case TTrigFunction::SinCos:
      Result = SinX();
      Second = CosX();
      return;
  }
}

int32_t TrigForNativeCode(uint8_t* Slot, int32_t Function) {
  const TExtendedBits X = ReadSlot(Slot);
  if (!IsFiniteNormal(X) || Function < 0 || Function > static_cast<int32_t>(TTrigFunction::SinCos)) return 1;
  TExtendedBits Result;
  TExtendedBits Second;
  EvaluateTrig(static_cast<TTrigFunction>(Function), X, Result, Second);
  WriteSlot(Slot, Result);
  if (Function == static_cast<int32_t>(TTrigFunction::SinCos)) WriteSlot(Slot + 16, Second);
  return 0;
}
