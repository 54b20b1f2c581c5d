// The keys window of one controller: the entry bank (bank 0) and, with an
// exit direction, the exit bank (bank 1), each a list of the keys stored in it
// with the buttons to read and clear the whole bank, add a key, change the
// selected key and delete the selected keys. The controller window makes it,
// calls Init with its controller and shows it; hiding it closes its handle,
// and the controller window then releases it.
//
// Whole banks are read and cleared as a bank chain (CKeyBankRun): the key
// top indexes, then one command per bank, each an asynchronous library
// command under one progress window, which is up from the click on.
// Adding and changing go through the key editor (CKeyDialog), which opens
// once what it needs from the controller has been read the same way
// (CKeyEditorReads); the written cell is read back, so a row shows what the
// controller stored.
#pragma once

#include "BvtBinding.h"
#include "HandleNotices.h"
#include "CommandProgress.h"
#include "KeyDialog.h"
#include "KeyBankRun.h"
#include "KeyEditorReads.h"
#include "MyKeyNumber.h"

#include <giomm/liststore.h>
#include <glibmm/object.h>
#include <glibmm/property.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/columnview.h>
#include <gtkmm/frame.h>
#include <gtkmm/grid.h>
#include <gtkmm/listitem.h>
#include <gtkmm/multiselection.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CProgressDialog;

class CRowLabel;
class CWindowMessageBox;

class CKeysDialog : public Gtk::Window
{
public:
    // One occupied key cell of a bank.
    class ModelColumns : public Glib::Object
    {
    public:
        static Glib::RefPtr<ModelColumns> create(const bvt_key& key, std::uint64_t cell);

        Glib::Property<MyKeyNumber> m_Number;
        Glib::Property<bvt_key_type> m_Type;
        Glib::Property<unsigned char> m_Access;
        Glib::Property<unsigned long> m_Cell;

        // Takes the key's number, flags, type and access (the cell stays).
        void SetKey(const bvt_key& key);
        // Takes the key and the cell, telling the views only what changed.
        void Assign(const bvt_key& key, std::uint64_t cell);

    protected:
        ModelColumns(const bvt_key& key, std::uint64_t cell);
    };

    CKeysDialog();
    ~CKeysDialog() override;

    // Clones `controller` for the window's own use, sets the window up for the
    // controller's banks and starts reading every bank. Failures are thrown.
    void Init(const bvt::CController& controller);

    // Replaces the rows of `bank` (1: exit bank, else the entry bank) by one
    // row per occupied record, its cell the record's index; rows are reused
    // where the list has them, the others added or removed in one splice.
    // Nothing stays selected.
    void SetKeys(unsigned bank, const bvt_key* keys, std::size_t count);

    void ShowMessage(const std::string& text, Gtk::MessageType type);
    // "Доступ" text of an access byte, kept until the next call.
    const char* GetAccessStr(unsigned access);

    // For tests: the window's pieces as it holds them.
    Gtk::ColumnView& View(unsigned bank) { return bank == 1 ? m_OutView : m_InView; }
    const Glib::RefPtr<Gio::ListStore<ModelColumns>>& List(unsigned bank) const
    {
        return bank == 1 ? m_OutList : m_InList;
    }
    const Glib::RefPtr<Gtk::MultiSelection>& Selection(unsigned bank) const
    {
        return bank == 1 ? m_OutSelection : m_InSelection;
    }
    Gtk::Frame& Frame(unsigned bank) { return bank == 1 ? m_OutFrame : m_InFrame; }
    std::shared_ptr<CKeyDialog> KeyDialog() const { return m_KeyDialog; }
    std::shared_ptr<CProgressDialog> ProgressDialog() const { return m_Progress.Window(); }
    Gtk::MessageDialog* MessageBox() const;
    std::uint64_t KeyCapacity() const { return m_KeyCapacity; }

protected:
    void on_hide() override;

    // Bank chain.
    void StartReadKeys(int bank);
    void StartClearKeys(int bank);
    void on_bvt_command_finish(void* command);

    // Adding and changing: the reads the editor needs are started, and the
    // editor opens once they are done.
    void DoChangeKey(bool exitBank, int position);
    void on_key_dialog_hide();

    void UpdateInButtonState();
    void UpdateOutButtonState();

private:
    // One bank frame's widgets and list.
    struct SBank
    {
        Gtk::Frame& frame;
        Gtk::Box& box;
        Gtk::ScrolledWindow& scroll;
        Gtk::ColumnView& view;
        Glib::RefPtr<Gio::ListStore<ModelColumns>>& list;
        Glib::RefPtr<Gtk::MultiSelection>& selection;
        Gtk::Grid& grid;
        Gtk::Button& read;
        Gtk::Button& clear;
        Gtk::Button& add;
        Gtk::Button& change;
        Gtk::Button& remove;
    };
    SBank _Of(unsigned bank);

    void _OnMessage(bvt_controller_msg msg, const void* data);

    void _BuildFrame(unsigned bank);
    void _AddColumn(Gtk::ColumnView& view, const char* title, Gtk::Align align, int column);
    void _UpdateButtonState(unsigned bank);
    void _DeleteSelected(unsigned bank);
    void _ChangeSelected(unsigned bank);
    void _Activated(unsigned bank);
    // "Очистить": the question first; "Да" starts the clear.
    void _AskClear(unsigned bank);

    void _StartChain(int bank, CKeyBankRun::EOp op);
    // Gives up the chain running under the progress window, if any.
    void _GiveUpChain();
    // One step of the chain under the progress window (`step` takes the
    // command that ended and gives the next, none at the chain's end): the
    // next command goes on under the window; at the end the window goes and
    // `done` runs; a failure (shown as "Не удалось <what>.") ends the chain.
    void _ChainStep(const char* what, const std::function<bvt::CAsyncCommand()>& step,
                    const std::function<void()>& done = {});
    // Opens the editor on m_Edit with what the reads gave.
    void _OpenEditor();

    // The cells of a bank's rows, in list order.
    std::vector<std::uint64_t> _Cells(unsigned bank) const;
    std::vector<guint> _SelectedPositions(unsigned bank) const;
    void _ShowKey(unsigned bank, const bvt_key& key, std::uint64_t cell);
    // The editor's record written into its cell, and read back into its row.
    void _WriteKey(const CKeyDialog::SResult& result);

    // Sets a cell label of `column` for the row of `item`.
    void on_bind(CRowLabel& label, const Glib::RefPtr<Gtk::ListItem>& item, int column);

    bvt::CController m_Controller;
    bool m_EmMarine = false;
    std::uint64_t m_KeyCapacity = 0;
    std::string m_AccessText;
    CKeyBankRun m_BankRun;
    // The reads the editor waits for, and the key it is to open on.
    CKeyEditorReads m_EditorReads;
    struct SEdit
    {
        const char* what = nullptr;  // the failure's "Не удалось ..."
        bool exitBank = false;
        std::uint64_t cell = 0;
        bvt_key key{};
        bool newKey = false;  // its number is the controller's last key
        std::uint32_t ctrFlags = 0;
    } m_Edit;

    Gtk::Box m_MainBox{Gtk::Orientation::HORIZONTAL};
    Gtk::Frame m_InFrame{"Вход"};
    Gtk::Box m_InBox{Gtk::Orientation::VERTICAL};
    Gtk::ScrolledWindow m_InScroll;
    Gtk::ColumnView m_InView;
    Glib::RefPtr<Gio::ListStore<ModelColumns>> m_InList;
    Glib::RefPtr<Gtk::MultiSelection> m_InSelection;
    Gtk::Grid m_InGrid;
    Gtk::Button m_InRead{"Читать все"}, m_InClear{"Очистить"}, m_InAdd{"Добавить..."}, m_InChange{"Изменить..."},
        m_InDelete{"Удалить"};
    Gtk::Frame m_OutFrame{"Выход"};
    Gtk::Box m_OutBox{Gtk::Orientation::VERTICAL};
    Gtk::ScrolledWindow m_OutScroll;
    Gtk::ColumnView m_OutView;
    Glib::RefPtr<Gio::ListStore<ModelColumns>> m_OutList;
    Glib::RefPtr<Gtk::MultiSelection> m_OutSelection;
    Gtk::Grid m_OutGrid;
    Gtk::Button m_OutRead{"Читать все"}, m_OutClear{"Очистить"}, m_OutAdd{"Добавить..."}, m_OutChange{"Изменить..."},
        m_OutDelete{"Удалить"};

    std::unique_ptr<CWindowMessageBox> m_MessageBox;
    // The bank chain's command under its progress window.
    CCommandProgress m_Progress{m_MessageBox.get()};
    std::shared_ptr<CKeyDialog> m_KeyDialog;
    sigc::connection m_KeyDialogHide;
    CHandleNotices<bvt::CController> m_Notices{m_Controller};
};
