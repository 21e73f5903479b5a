// The annotation editor's texts in the five languages. This file is UTF-8.
#include "ui/annotate.h"

// Looks up the editor's fixed wording by language row and text id. Rows are Chinese, English,
// Japanese, Korean and Russian, and refusal uses the same order, so a language has to be added to
// both tables at the same index. Ids are bare column positions that callers pass as numbers: the
// text prompt asks for 7, 14 and 15. A new text therefore needs the same column in every row,
// since a short row would end in null pointers.
static const wchar_t *const texts[5][18] = {
    {L"标注", L"选择", L"直线", L"箭头", L"矩形", L"圆形", L"画笔", L"文字", L"颜色", L"粗细", L"字号", L"撤销", L"重做",
     L"删除", L"完成", L"取消", L"选择可移动或调整标注；双击文字可修改。完成后加入草稿。", L"标注所选图片"},
    {L"Annotate", L"Select", L"Line", L"Arrow", L"Rectangle", L"Ellipse", L"Pen", L"Text", L"Color", L"Width",
     L"Text size", L"Undo", L"Redo", L"Delete", L"Done", L"Cancel",
     L"Select to move or resize; double-click text to edit. Done adds the image to your draft.",
     L"Annotate selected image"},
    {L"注釈", L"選択", L"直線", L"矢印", L"四角形", L"楕円", L"ペン", L"テキスト", L"色", L"線幅", L"文字サイズ", L"取り消す",
     L"やり直す", L"削除", L"完了", L"キャンセル",
     L"選択して移動・サイズ変更。文字をダブルクリックして編集。完了で下書きに追加します。", L"選択した画像に注釈"},
    {L"주석", L"선택", L"직선", L"화살표", L"사각형", L"타원", L"펜", L"텍스트", L"색상", L"굵기", L"글자 크기", L"실행 취소",
     L"다시 실행", L"삭제", L"완료", L"취소",
     L"선택하여 이동하거나 크기를 조절하세요. 텍스트를 두 번 클릭하면 수정할 수 있습니다. 완료하면 초안에 추가됩니다.",
     L"선택한 이미지에 주석 추가"},
    {L"Разметка", L"Выбор", L"Линия", L"Стрелка", L"Прямоугольник", L"Эллипс", L"Перо", L"Текст", L"Цвет",
     L"Толщина", L"Размер текста", L"Отменить", L"Повторить", L"Удалить", L"Готово", L"Отмена",
     L"Выберите объект для перемещения или изменения размера. Двойной щелчок изменяет текст. Готовое изображение "
     L"добавится в черновик.",
     L"Разметить выбранное изображение"},
};

// Not in the table above, whose ids stop at 17: an edit refused because the annotation would
// outgrow the editor's memory bound.
static const wchar_t *const refusal[5] = {
    L"此操作太大，无法保存在编辑器中，已撤回。请减少标注后重试。",
    L"This change is too large for the editor to keep and was undone. Use fewer or smaller annotations.",
    L"この変更は大きすぎるため保持できず、元に戻しました。注釈を減らしてください。",
    L"이 변경은 너무 커서 편집기에 보관할 수 없어 되돌렸습니다. 주석을 줄여 주세요.",
    L"Это изменение слишком велико для редактора и отменено. Уменьшите количество разметки.",
};

const wchar_t *annotate_text(uint32_t language, uint32_t id)
{
    // An unknown language falls back to English and an unknown id to the title, so the result is
    // never null: language 9 with id 14 gives "Done".
    if (language >= 5) language = 1;
    if (id >= 18) id = 0;
    return texts[language][id];
}

// The returned string is static, as in annotate_text, so callers must not free it.
const wchar_t *annotate_refusal_text(uint32_t language) { return refusal[language < 5 ? language : 1]; }
