// The terms of download and use shown before an install (Simplified Chinese, UTF-8).
#include "setup_flow.h"

// The raw string keeps its line breaks as bare line feeds, which setup_show_terms expands, and
// lets quotes stand unescaped. Converted to UTF-16, the text and its null must fit in
// SETUP_TERMS_UNITS, or the terms step fails and returns 1.
const char SetupTermsText[] = R"TERMS(Quorvesti Windows XP 音频桥驱动包（Quorvesti System Audio）下载与使用条款，版本 0.0.1
发布者：Tamberlyn。驱动包包含 qvaudio.inf、qvaudio.sys 和 quorvesti-xp-audio-setup.exe 三个文件。
驱动程序代码由发布者为 Quorvesti 项目独立编写，只用公开的 Windows XP PortCls 接口，未复制示例驱动的代码。
一、许可使用：您可以在自己管理的测试计算机上安装本驱动包，把播放到 "Quorvesti System Audio" 的声音从同名录音设备录下，供 Quorvesti 共享声音。
本驱动包只适用于 Windows XP (5.1) x86，只支持 48 kHz、16 bit、stereo PCM，每个方向一个数据流。
二、限制：本驱动包未经数字签名（没有 qvaudio.cat），也未经发布质量验证；请仅在有完整恢复映像和控制台访问的测试系统上安装。
不得用于生产系统；不得修改后再分发；不得录制您无权录制的内容。
安装程序不会更改默认声音设备和驱动签名策略，也不会重新启动 Windows；请先关闭播放器和音频应用。
卸载：以管理员身份运行 quorvesti-xp-audio-setup.exe remove --lab-test；如需重启，重启后再运行 cleanup oemNN.inf --lab-test。
三、免责声明：本驱动包按"现状"提供，不附带任何担保；因使用本驱动包造成的任何损失（包括数据丢失或系统无法启动），发布者概不负责。
四、其他条款以发布者 Tamberlyn 公布的 Quorvesti 条款为准。
© 2026 Tamberlyn。点击"同意并安装"即表示您接受以上条款。
)TERMS";
